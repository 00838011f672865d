#include "platform/base/json_strict.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/base/hex.h"

namespace platform {
namespace {

// Builds the value on nlohmann's SAX events, since its own DOM builder silently keeps the last of
// two equal keys. Each open container collects its members in its own frame and is put into its
// parent when it closes. An object's members are moved into an ordered_json object reserved to
// their number: ordered_json keeps them in a vector of pairs with a const key, which copies
// (deeply, and recursively) instead of moving when it grows.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // `unreadable` lists, in ascending order, the ordinals (in text order, keys included) of the
  // string literals that are not valid UTF-8.
  StrictBuilder(const StrictJsonOptions& options, std::vector<size_t> unreadable)
      : options_(options), unreadable_(std::move(unreadable)) {}

  bool null() { return counted() && put(Json()); }
  bool boolean(bool v) { return counted() && put(Json(v)); }
  bool number_integer(number_integer_t v) { return counted() && put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return counted() && put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return counted() && put(Json(v)); }
  bool string(string_t& v) {
    if (!counted()) return false;
    // A value that is not valid UTF-8 stays in place as a marker no reader accepts as a string,
    // so that it fails only where it is read.
    if (next_literal_is_unreadable()) return put(Json::binary({}));
    return put(Json(std::move(v)));
  }
  bool binary(binary_t&) { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) { return counted() && open(true); }
  bool start_array(std::size_t) { return counted() && open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (next_literal_is_unreadable()) return refuse("a key that is not valid UTF-8 in " + where());
    Frame& f = stack_.back();
    const auto [it, fresh] = f.index.try_emplace(k, f.members.size());
    if (fresh) {
      f.replace = false;
      f.members.emplace_back(std::move(k), Json());
      return true;
    }
    if (!options_.duplicates ||
        options_.duplicates(path_, k, f.members[it->second].second) == DuplicateKeys::kError) {
      return refuse("duplicate key " + Json(k).dump() + " in " + where());
    }
    // The later value replaces the earlier one in its first position.
    f.replace = true;
    f.replace_at = it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return refuse(e.what());
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool object = false;
    Json array = Json::array();                         // arrays only
    std::vector<std::pair<std::string, Json>> members;  // objects only, last one open for a value
    std::unordered_map<std::string, size_t> index;      // objects only: key -> member
    bool replace = false;  // the next value replaces the member at replace_at
    size_t replace_at = 0;
  };
  // Growing the stack must move the frames, never copy the values they hold.
  static_assert(std::is_nothrow_move_constructible_v<Frame>);

  // Counts a value as it begins, so that the bound holds before the value is built.
  bool counted() {
    if (options_.max_values && ++values_ > options_.max_values)
      return refuse("more than " + std::to_string(options_.max_values) +
                    " values in the JSON text");
    return true;
  }

  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (!f.object) {
      f.array.push_back(std::move(v));
    } else if (f.replace) {
      f.members[f.replace_at].second = std::move(v);
    } else {
      f.members.back().second = std::move(v);
    }
    return true;
  }

  bool open(bool object) {
    if (options_.max_depth && stack_.size() >= options_.max_depth)
      return refuse("nesting deeper than " + std::to_string(options_.max_depth) + " levels");
    if (!stack_.empty()) {
      const Frame& f = stack_.back();
      if (!f.object) {
        path_.push_back(std::to_string(f.array.size()));
      } else {
        path_.push_back(f.replace ? f.members[f.replace_at].first : f.members.back().first);
      }
    }
    stack_.emplace_back();
    stack_.back().object = object;
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!stack_.empty()) path_.pop_back();
    if (!f.object) return put(std::move(f.array));
    Json object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    members.reserve(f.members.size());
    // The vector's own emplace_back: the keys are known to be distinct.
    for (auto& [k, v] : f.members) members.emplace_back(std::move(k), std::move(v));
    return put(std::move(object));
  }

  std::string where() const {
    if (path_.empty()) return "the top-level object";
    std::string at;
    for (const auto& step : path_) at += "/" + step;
    return "the object at " + at;
  }

  bool refuse(std::string text) {
    error_ = std::move(text);
    return false;
  }

  bool next_literal_is_unreadable() {
    const size_t ordinal = literals_++;
    return std::binary_search(unreadable_.begin(), unreadable_.end(), ordinal);
  }

  const StrictJsonOptions& options_;
  std::vector<size_t> unreadable_;
  size_t literals_ = 0;
  size_t values_ = 0;
  Json root_;
  std::vector<Frame> stack_;
  JsonPath path_;  // from the root to the innermost open container
  std::string error_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::optional<unsigned> hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int d = hex_value(s[i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + unsigned(d);
  }
  return v;
}

// The length of the well-formed UTF-8 sequence at `at`, or 0.
size_t utf8_length(std::string_view s, size_t at) {
  const auto byte = [&](size_t i) { return i < s.size() ? uint8_t(s[i]) : uint8_t(0); };
  const uint8_t b = byte(at);
  const auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return byte(i) >= lo && byte(i) <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(at + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const uint8_t lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return cont(at + 1, lo, hi) && cont(at + 2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(at + 1, lo, hi) && cont(at + 2) && cont(at + 3) ? 4 : 0;
  }
  return 0;
}

// A string literal that is well-formed JSON apart from its text: bytes that are not UTF-8 or an
// escaped surrogate without its partner.
struct UnreadableLiteral {
  size_t ordinal;
  size_t begin, end;  // its contents, between the quotes
};

// nlohmann's lexer refuses such a literal wherever it stands, but a value that is only skipped
// may hold one: finds them so they can be blanked before parsing. Anything else wrong with a
// literal (a control character, a bad escape, no closing quote) is left for the parser to refuse.
std::vector<UnreadableLiteral> find_unreadable_literals(std::string_view s) {
  std::vector<UnreadableLiteral> out;
  size_t ordinal = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '"') continue;
    const size_t begin = i + 1;
    bool unreadable = false, malformed = false, closed = false;
    size_t j = begin;
    while (j < s.size()) {
      const uint8_t c = uint8_t(s[j]);
      if (c == '"') {
        closed = true;
        break;
      }
      if (c < 0x20) {
        malformed = true;
        ++j;
      } else if (c == '\\') {
        const char e = j + 1 < s.size() ? s[j + 1] : '\0';
        if (e != 'u') {
          if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || e == '\0')
            malformed = true;
          j += 2;
          continue;
        }
        auto unit = hex4(s, j + 2);
        if (!unit) {
          malformed = true;
          j += 2;
          continue;
        }
        j += 6;
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
          unreadable = true;
        } else if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          auto low =
              j + 1 < s.size() && s[j] == '\\' && s[j + 1] == 'u' ? hex4(s, j + 2) : std::nullopt;
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            j += 6;
          } else {
            unreadable = true;
          }
        }
      } else if (c < 0x80) {
        ++j;
      } else if (size_t n = utf8_length(s, j)) {
        j += n;
      } else {
        unreadable = true;
        ++j;
      }
    }
    if (!closed) break;
    if (unreadable && !malformed) out.push_back({ordinal, begin, j});
    ++ordinal;
    i = j;
  }
  return out;
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text, const StrictJsonOptions& options) {
  // nlohmann's lexer skips a leading byte-order mark on its own; JSON texts must not carry one.
  if (text.starts_with(kByteOrderMark)) return fail("a byte-order mark precedes the JSON text");
  // Its lexer also takes a NUL byte for the end of the input, which would let any text follow;
  // a raw NUL has no place in a JSON text.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
    return fail("a NUL byte at offset " + std::to_string(nul) + " in the JSON text");
  const auto unreadable = options.mark_unreadable_strings ? find_unreadable_literals(text)
                                                          : std::vector<UnreadableLiteral>{};
  std::string blanked;
  std::vector<size_t> ordinals;
  if (!unreadable.empty()) {
    size_t from = 0;
    for (const auto& u : unreadable) {
      blanked.append(text.substr(from, u.begin - from));
      from = u.end;
      ordinals.push_back(u.ordinal);
    }
    blanked.append(text.substr(from));
    text = blanked;
  }
  StrictBuilder builder(options, std::move(ordinals));
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      return fail(builder.error().empty() ? "invalid JSON" : builder.error());
    }
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  return builder.take();
}

}  // namespace platform
