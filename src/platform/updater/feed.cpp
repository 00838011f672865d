// The update feed: its address, its request and its release object.
#include <glib.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json_strict.h"
#include "platform/base/small_file.h"
#include "platform/base/url.h"
#include "platform/http/http_client.h"
#include "platform/updater/updater.h"
#include "platform/updater/updater_parts.h"

namespace platform {

namespace fs = std::filesystem;
using namespace updater_parts;

namespace {

// Only these bundle types are accepted from the bundle-type file. read_bundle_type turns any other
// text into "unknown".
constexpr std::string_view kKinds[] = {"deb", "rpm", "appimage", "msi", "nsis"};

// Example: a running version whose text is 1.4.0 gives "tamsic-updater/1.4.0".
std::string user_agent(const SemVer& current) {
  return "tamsic-updater/" + current.text();
}

// The feed is small: it gets an overall deadline, or a peer sending a byte now and then would
// keep the updater busy for the whole session.
HttpOptions feed_options(const UpdaterConfig& config) {
  HttpOptions o = http_options(config);
  o.total_timeout = config.limits.feed_deadline;
  return o;
}

// The next search starts after the inserted text, so a replacement that itself contains `from` is
// not replaced again. An empty `from` would be found at every step and is never passed.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The running version for the address: '+' and every byte that is a control character or not
// ASCII percent-encoded, nothing else.
std::string encode_version(std::string_view v) {
  // Example: "1.2.0+build.7" becomes "1.2.0%2Bbuild.7", so a '+' cannot be read as a space in the
  // query. Every other printable ASCII byte is copied as it is.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (c == '+' || c < 0x20 || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

// Removes every leading 'v', not only one: "vv1.0.0" gives "1.0.0".
std::string_view strip_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM), 'T' and 'Z' in either case.
Result<void> check_rfc3339(const std::string& s) {
  // Bounds-checked, so the shape test below never reads past the end of a short string.
  auto digits = [&](size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  // The fixed part YYYY-MM-DDTHH:MM:SS takes 19 characters. A 'Z' makes 20, the shortest valid
  // length, and that is why 20 is the minimum size.
  bool shape = s.size() >= 20 && digits(0, 4) && s[4] == '-' && digits(5, 2) && s[7] == '-' &&
               digits(8, 2) && (s[10] == 'T' || s[10] == 't') && digits(11, 2) && s[13] == ':' &&
               digits(14, 2) && s[16] == ':' && digits(17, 2);
  // Index 19 is the first character after the seconds. It may start a fraction, a 'Z' or an
  // offset.
  size_t at = 19;
  if (shape && at < s.size() && s[at] == '.') {
    ++at;
    const size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // A '.' with no digits after it is rejected.
    shape = at > start;
  }
  if (shape) {
    // An offset such as "+05:30" is exactly six characters and must end the string. Nothing may
    // follow a 'Z' either.
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z'))
      shape = at + 1 == s.size();
    else
      shape = at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digits(at + 1, 2) &&
              s[at + 3] == ':' && digits(at + 4, 2);
  }
  if (!shape) return fail("input is not an RFC 3339 date-time");
  // The shape test only checks for digits, so a month of 13 or an hour of 25 passes it. GLib's
  // parser rejects such values by returning null.
  GDateTime* t = g_date_time_new_from_iso8601(s.c_str(), nullptr);
  if (!t) return fail("the date or time is out of range");
  g_date_time_unref(t);
  return {};
}

// Only the type is checked here. Every caller first makes sure the key is present.
Result<std::string> string_field(const Json& obj, const char* key) {
  const auto& v = obj.at(key);
  if (!v.is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return v.get<std::string>();
}

Result<std::optional<std::string>> optional_string_field(const Json& obj, const char* key) {
  // An absent key and a JSON null both give an empty optional. Any other non-string value is an
  // error.
  if (!obj.contains(key) || obj.at(key).is_null()) return std::optional<std::string>();
  auto s = string_field(obj, key);
  if (!s) return std::move(s).take_error();
  return std::optional<std::string>(std::move(*s));
}

// Returns the text of the parsed URL rather than the raw string, so callers store the parser's
// form.
Result<std::string> url_field(const Json& obj, const char* key) {
  auto s = string_field(obj, key);
  if (!s) return s;
  auto u = parse_url(*s);
  if (!u) return fail(std::string("invalid value for `") + key + "`: " + u.error());
  return u->text();
}

struct Entry {
  std::string url;
  std::string signature;
};

// `where` names the entry in error messages, for example "`platforms.linux-x86_64`". Both fields
// must be present before either is read.
Result<Entry> read_entry(const Json& obj, const std::string& where) {
  if (!obj.is_object()) return fail("invalid type for " + where + ": expected an object");
  for (const char* key : {"url", "signature"})
    if (!obj.contains(key)) return fail(std::string("missing field `") + key + "` in " + where);
  auto url = url_field(obj, "url");
  if (!url) return std::move(url).take_error();
  auto sig = string_field(obj, "signature");
  if (!sig) return std::move(sig).take_error();
  return Entry{std::move(*url), std::move(*sig)};
}

}  // namespace

namespace updater_parts {

// These are the base options. feed_options starts from them and replaces total_timeout with the
// feed deadline.
HttpOptions http_options(const UpdaterConfig& config) {
  HttpOptions o;
  o.user_agent = user_agent(config.current);
  o.total_timeout = std::chrono::milliseconds(0);
  o.connect_timeout = std::chrono::seconds(30);
  o.stall_limit = std::chrono::seconds(60);
  o.max_redirects = 10;
  o.https_only = true;
  o.ca_bundle = config.ca_bundle;
  return o;
}

}  // namespace updater_parts

// Only one trailing line feed is dropped. "deb\n" gives "deb", but "deb\n\n" leaves "deb\n" and so
// gives "unknown".
std::string read_bundle_type(const std::optional<fs::path>& resource_folder) {
  if (!resource_folder) return "unknown";
  auto text = read_small_file(*resource_folder / "bundle-type");
  if (!text) return "unknown";
  std::string kind = *text;
  if (!kind.empty() && kind.back() == '\n') kind.pop_back();
  for (auto k : kKinds)
    if (kind == k) return kind;
  return "unknown";
}

Result<std::string> feed_address(std::string_view feed_url, const SemVer& current,
                                 std::string_view bundle_type) {
  auto url = parse_url(feed_url);
  if (!url) return std::move(url).take_error();
  std::string s = url->text();
  const std::string version = encode_version(current.text());
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"%7B%7Bcurrent_version%7D%7D", version},
      {"%7B%7Btarget%7D%7D", "linux"},
      {"%7B%7Barch%7D%7D", "x86_64"},
      {"%7B%7Bbundle_type%7D%7D", bundle_type},
      {"{{current_version}}", version},
      {"{{target}}", "linux"},
      {"{{arch}}", "x86_64"},
      {"{{bundle_type}}", bundle_type},
  };
  for (auto& [from, to] : fills) replace_all(s, from, to);
  auto again = parse_url(s);
  if (!again) return std::move(again).take_error();
  return again->text();
}

Result<std::optional<Release>> read_feed(std::string_view body, const SemVer& current,
                                         std::string_view bundle_type) {
  // A release is three levels deep and holds a few dozen values; a feed of brackets or of
  // countless small values must not take many times its size in memory.
  auto json = parse_json_strict(body, {.max_depth = kFeedDepth, .max_values = kFeedValues});
  if (!json) return std::move(json).take_error();
  const Json& obj = *json;
  if (!obj.is_object()) return fail("invalid type: expected a release object");

  // A feed may name its version "name" instead of "version". It must use exactly one of the two.
  const bool has_version = obj.contains("version");
  if (has_version && obj.contains("name")) return fail("duplicate field `version`");
  if (!has_version && !obj.contains("name")) return fail("missing field `version`");
  auto version_text = string_field(obj, has_version ? "version" : "name");
  if (!version_text) return std::move(version_text).take_error();
  // A tag such as "v2.1.0" is accepted. The stored version is the parsed SemVer's own text,
  // without the 'v'.
  auto version = parse_semver(strip_v(*version_text));
  if (!version) return fail("invalid value for `version`: not a semantic version");

  Release release;
  release.version = version->text();
  auto notes = optional_string_field(obj, "notes");
  if (!notes) return std::move(notes).take_error();
  release.notes = std::move(*notes);
  auto date = optional_string_field(obj, "pub_date");
  if (!date) return std::move(date).take_error();
  // pub_date is optional. When present it must be an RFC 3339 date-time, or the whole feed is
  // rejected.
  if (*date) {
    if (auto ok = check_rfc3339(**date); !ok)
      return fail("invalid value for `pub_date`: " + ok.error());
    release.pub_date = std::move(*date);
  }

  // Every platform entry is checked before one is chosen, so a malformed entry for another
  // platform still fails the feed.
  if (obj.contains("platforms")) {
    const Json& platforms = obj.at("platforms");
    if (!platforms.is_object()) return fail("invalid type for `platforms`: expected an object");
    for (auto it = platforms.begin(); it != platforms.end(); ++it) {
      auto e = read_entry(it.value(), "`platforms." + it.key() + "`");
      if (!e) return std::move(e).take_error();
    }
    std::vector<std::string> keys;
    // The bundle-specific key comes first. Example: for "deb" the lookup order is
    // "linux-x86_64-deb", then "linux-x86_64". For "unknown" only the generic key is tried.
    if (bundle_type != "unknown") keys.push_back("linux-x86_64-" + std::string(bundle_type));
    keys.push_back("linux-x86_64");
    const std::string* found = nullptr;
    for (auto& k : keys)
      if (platforms.contains(k)) {
        found = &k;
        break;
      }
    if (!found) {
      std::string names;
      for (auto& k : keys) names += (names.empty() ? "" : ", ") + k;
      return fail("None of the fallback platforms `" + names +
                  "` were found in the response `platforms` object");
    }
    // This entry was already read without error in the loop above, so `e` holds a value here.
    auto e = read_entry(platforms.at(*found), *found);
    release.url = std::move(e->url);
    release.signature = std::move(e->signature);
  } else {
    // Without `platforms`, the url and signature are taken from the top level of the release
    // object.
    if (!obj.contains("url")) return fail("the `url` field was not set on the updater response");
    auto url = url_field(obj, "url");
    if (!url) return std::move(url).take_error();
    if (!obj.contains("signature"))
      return fail("the `signature` field was not set on the updater response");
    auto sig = string_field(obj, "signature");
    if (!sig) return std::move(sig).take_error();
    release.url = std::move(*url);
    release.signature = std::move(*sig);
  }

  // The version comparison comes after every field is checked, so a malformed feed is an error
  // even when it offers no newer version. An equal or older version gives an empty result, not an
  // error.
  if (compare_semver_with_build(*version, current) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(release));
}

// Builds the address, fetches it with the feed's deadline, then parses the capped body. An empty
// result means no update is offered.
Result<std::optional<Release>> feed_check(const UpdaterConfig& config) {
  auto address = feed_address(config.feed_url, config.current, config.bundle_type);
  if (!address) return std::move(address).take_error();
  HttpClient client(feed_options(config));
  HttpRequest request;
  request.url = *address;
  request.headers.push_back({"Accept", "application/json"});
  auto response = http_request(client, std::move(request));
  if (!response) return std::move(response).take_error();
  const long status = response->status();
  // 204 No Content means the server has no update. Any other status outside 2xx is an error.
  if (status == 204) return std::optional<Release>();
  if (status < 200 || status > 299)
    return fail("Could not fetch a valid release JSON from the remote");
  // The body is read up to kFeedCap only.
  auto body = read_body_capped(*response, kFeedCap);
  if (!body) return std::move(body).take_error();
  return read_feed(*body, config.current, config.bundle_type);
}

}  // namespace platform
