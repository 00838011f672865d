#include "platform/json_strict.h"

#include <exception>
#include <type_traits>
#include <unordered_map>
#include <utility>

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

  explicit StrictBuilder(const StrictJsonOptions& options) : options_(options) {}

  bool null() { return put(Json()); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = stack_.back();
    const auto [it, fresh] = f.index.try_emplace(k, f.members.size());
    if (fresh) {
      f.replace = false;
      f.members.emplace_back(std::move(k), Json());
      return true;
    }
    if (!options_.duplicates || options_.duplicates(path_, k, f.members[it->second].second) == DuplicateKeys::kError) {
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

  const StrictJsonOptions& options_;
  Json root_;
  std::vector<Frame> stack_;
  JsonPath path_;  // from the root to the innermost open container
  std::string error_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

Result<Json> parse_json_strict(std::string_view text, const StrictJsonOptions& options) {
  // nlohmann's lexer skips a leading byte-order mark on its own; JSON texts must not carry one.
  if (text.starts_with(kByteOrderMark)) return fail("a byte-order mark precedes the JSON text");
  // Its lexer also takes a NUL byte for the end of the input, which would let any text follow;
  // a raw NUL has no place in a JSON text.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
    return fail("a NUL byte at offset " + std::to_string(nul) + " in the JSON text");
  StrictBuilder builder(options);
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
