/*
 * Parses URLs following the URL Standard's rules for cleaning input, schemes, hosts, dot segments
 * and percent-encoding. GLib splits the authority and converts international host names. parse_url
 * cleans the text and passes it to parse_absolute, which splits out scheme, authority, path, query
 * and fragment and escapes each with its own set. resolve_url builds an absolute text from the
 * base and the reference, then parses that text again so both entry points apply the same rules.
 * Url::text writes the fields back out.
 */
#include "platform/base/url.h"

#include <glib.h>

#include <algorithm>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/percent.h"

namespace platform {
namespace {

constexpr std::string_view kNoScheme = "relative URL without a base";
constexpr std::string_view kBadHost = "invalid host";
constexpr std::string_view kOpaqueBase = "relative URL against a base with an opaque path";

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// Leading and trailing C0 controls and spaces go, and so does every tab and newline.
std::string clean_input(std::string_view s) {
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!s.empty() && c0_or_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && c0_or_space(s.back())) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Length of the scheme that starts `s` and is followed by ':', or 0.
size_t scheme_length(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return 0;
  size_t i = 1;
  while (i < s.size() &&
         (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  // Without a following ':' there is no scheme. For example, "a+b" gives 0.
  return i < s.size() && s[i] == ':' ? i : 0;
}

// Special schemes read a backslash as a slash everywhere before the query.
void backslashes_to_slashes(std::string& s, size_t from) {
  // Stops at the first '?' or '#', so backslashes in a query or fragment stay as they are.
  for (size_t i = from; i < s.size() && s[i] != '?' && s[i] != '#'; ++i) {
    if (s[i] == '\\') s[i] = '/';
  }
}

// The percent-encode sets of the URL Standard. '%' is in none of them, so escapes stay as
// written and encoding twice changes nothing.
bool in_c0_set(unsigned char c) {
  // This covers every byte outside printable ASCII, including each byte of a multibyte UTF-8
  // sequence, so non-ASCII text is escaped byte by byte.
  return c < 0x20 || c > 0x7E;
}
bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) {
  return in_query_set(c) || c == '\'';
}
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  // The range '[' to '^' covers '[', '\\', ']' and '^'.
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

std::string encode(std::string_view s, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      // Escapes use upper-case hex, high nibble first. For example, a space (0x20) becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// "user:password" with each half escaped; empty when both halves are.
std::string encode_userinfo(std::string_view s) {
  // Only the first ':' splits user from password; later colons are escaped within the password.
  // For example, "a:b:c" gives "a:b%3Ac".
  size_t colon = s.find(':');
  std::string user = encode(s.substr(0, colon), in_userinfo_set);
  std::string password =
      colon == std::string_view::npos ? "" : encode(s.substr(colon + 1), in_userinfo_set);
  // An empty password also drops the colon, so "user:" becomes "user".
  return password.empty() ? user : user + ":" + password;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_forbidden_host_char(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '/' || c == '<' || c == '>' || c == '?' || c == '@' ||
         c == '\\' || c == '^' || c == '|';
}

bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c == '%' || c == ':' || c == '[' || c == ']' || c >= 0x7F;
}

// A special scheme's host: unescaped, international names in their ASCII form, lower case.
Result<std::string> domain_host(std::string_view escaped) {
  // An escape that is not one stays as it is, as URL parsers do; the forbidden '%' below then
  // refuses the host.
  std::string host = *percent_decode(escaped, BadEscape::kKeep);
  if (!g_utf8_validate(host.data(), static_cast<gssize>(host.size()), nullptr)) {
    return fail(std::string(kBadHost));
  }
  bool ascii = true;
  // Only a host containing a byte at or above 0x80 goes through GLib's IDN conversion.
  for (char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) {
    gchar* converted = g_hostname_to_ascii(host.c_str());
    if (!converted) return fail(std::string(kBadHost));
    host = converted;
    g_free(converted);
  }
  // Lowercasing and the forbidden-character check run on the final ASCII form.
  host = ascii_lowercase(host);
  for (char c : host) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return fail(std::string(kBadHost));
  }
  return host;
}

struct Authority {
  std::string userinfo;
  std::string host;
  std::optional<uint16_t> port;
};

Result<Authority> parse_authority(const std::string& scheme, std::string_view authority) {
  Authority a;
  std::string_view hostport = authority;
  // The last '@' splits userinfo from host, so in "a@b@host" the first '@' stays in the userinfo
  // and is escaped.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    a.userinfo = encode_userinfo(authority.substr(0, at));
    hostport = authority.substr(at + 1);
  }
  // hostport contains no '@' after the split above. The other forbidden characters are refused
  // before GLib sees the text.
  for (char c : hostport) {
    if (is_forbidden_host_char(static_cast<unsigned char>(c))) return fail(std::string(kBadHost));
  }
  // A placeholder scheme and a trailing slash let g_uri_split_network parse only host and port.
  // ENCODED keeps escapes for domain_host to decode, and NON_DNS stops GLib from treating the host
  // as a DNS name.
  std::string probe = "s://" + std::string(hostport) + "/";
  gchar* host = nullptr;
  gint port = -1;
  GError* error = nullptr;
  if (!g_uri_split_network(probe.c_str(),
                           static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS),
                           nullptr, &host, &port, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return fail(text);
  }
  std::string raw = host ? host : "";
  g_free(host);

  bool special = is_special_scheme(scheme);
  // A colon left in the host marks an IPv6 literal; such hosts are only lowercased.
  if (raw.find(':') != std::string::npos) {
    // GUri hands IPv6 literals back without their brackets.
    a.host = "[" + ascii_lowercase(raw) + "]";
  } else if (special) {
    auto domain = domain_host(raw);
    if (!domain) return std::move(domain).take_error();
    a.host = std::move(*domain);
    if (scheme == "file") {
      if (a.host == "localhost") a.host.clear();
    } else if (a.host.empty()) {
      return fail(std::string(kBadHost));
    }
  } else {
    // Non-special hosts keep their case and escapes; only controls and non-ASCII bytes are
    // escaped.
    a.host = encode(raw, in_c0_set);
  }

  if (port >= 0) {
    if (scheme == "file") return fail("a file URL has no port");
    if (default_port(scheme) != port) a.port = static_cast<uint16_t>(port);
  }
  return a;
}

bool is_single_dot(std::string_view s) {
  // "%2e" in either case counts as a dot, so "/a/%2E%2e/b" resolves to "/b".
  return s == "." || ascii_iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// Applies "." and ".." segments to a path that starts with '/'. A ".." at the top stays there;
// a trailing "." or ".." leaves a trailing slash.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  // The leading '/' is skipped. Empty segments, as in "//", are kept like any other non-dot
  // segment.
  std::string_view rest = path.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      if (!out.empty()) out.pop_back();
      // For example, "/a/b/.." gives "/a/", and "/.." stays "/".
      if (last) out.emplace_back();
    } else if (is_single_dot(segment)) {
      // For example, "/a/." gives "/a/".
      if (last) out.emplace_back();
    } else {
      out.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string result;
  for (std::string_view segment : out) {
    result += '/';
    result += segment;
  }
  // Only a path whose segments all cancel out leaves nothing here, and it becomes "/".
  return result.empty() ? "/" : result;
}

struct Tail {
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// Splits off the fragment and the query.
Tail split_tail(std::string_view s) {
  Tail t;
  // The fragment is split off first, so a '?' inside it stays there; "p#f?x" has no query.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    t.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    t.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  t.path = s;
  return t;
}

// `s` is cleaned up already.
Result<Url> parse_absolute(std::string s) {
  size_t n = scheme_length(s);
  if (n == 0) return fail(std::string(kNoScheme));
  Url url;
  url.scheme = ascii_lowercase(std::string_view(s).substr(0, n));
  bool special = is_special_scheme(url.scheme);
  // This starts after the ':', since the scheme cannot hold a backslash.
  if (special) backslashes_to_slashes(s, n + 1);

  Tail tail = split_tail(std::string_view(s).substr(n + 1));
  std::string_view rest = tail.path;
  std::optional<std::string_view> authority;
  if (special && url.scheme != "file") {
    // These schemes always have a host, whatever number of slashes comes before it.
    rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    authority = rest.substr(0, rest.find('/'));
    rest.remove_prefix(authority->size());
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    authority = rest.substr(0, rest.find('/'));
    rest.remove_prefix(authority->size());
  }

  if (authority) {
    auto a = parse_authority(url.scheme, *authority);
    if (!a) return std::move(a).take_error();
    url.userinfo = std::move(a->userinfo);
    url.host = std::move(a->host);
    url.port = a->port;
  } else if (url.scheme == "file") {
    url.host = "";
  }

  // A hierarchical path gets its dot segments resolved and the path set applied. Otherwise the
  // path is opaque and only controls and non-ASCII are escaped, so "mailto:a b" keeps its space.
  if (special || url.host || rest.starts_with('/')) {
    std::string path(rest);
    if (special && !path.starts_with('/')) path.insert(0, "/");
    if (!path.empty()) path = remove_dot_segments(path);
    url.path = encode(path, in_path_set);
  } else {
    url.path = encode(rest, in_c0_set);
  }
  if (tail.query) url.query = encode(*tail.query, special ? in_special_query_set : in_query_set);
  if (tail.fragment) url.fragment = encode(*tail.fragment, in_fragment_set);
  return url;
}

}  // namespace

bool Url::opaque_path() const {
  return !host && !is_special_scheme(scheme) && !path.starts_with('/');
}

std::string Url::text() const {
  std::string s = scheme + ":";
  if (host) {
    s += "//";
    if (!userinfo.empty()) s += userinfo + "@";
    s += *host;
    // parse_absolute sets port only when it differs from the scheme's default, so a default port
    // is never written here.
    if (port) s += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // Without the "/." the path's first segment would read as a host.
    s += "/.";
  }
  s += path;
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

Result<Url> parse_url(std::string_view text) {
  return parse_absolute(clean_input(text));
}

Result<Url> resolve_url(const Url& base, std::string_view reference) {
  std::string ref = clean_input(reference);
  bool special = is_special_scheme(base.scheme);
  if (size_t n = scheme_length(ref)) {
    // "http:x" against an http base is still a relative reference.
    if (!special || ascii_lowercase(std::string_view(ref).substr(0, n)) != base.scheme) {
      return parse_absolute(std::move(ref));
    }
    ref.erase(0, n + 1);
  }
  if (base.opaque_path()) {
    // Against an opaque base only a reference that starts with '#' works. It keeps everything from
    // the base and replaces the fragment.
    if (!ref.starts_with('#')) return fail(std::string(kOpaqueBase));
    Url url = base;
    url.fragment = encode(std::string_view(ref).substr(1), in_fragment_set);
    return url;
  }
  if (special) backslashes_to_slashes(ref, 0);
  // A reference such as "//host/p" takes only the base's scheme.
  if (ref.starts_with("//")) return parse_absolute(base.scheme + ":" + ref);

  Tail tail = split_tail(ref);
  Url url = base;
  url.fragment = tail.fragment ? std::optional<std::string>(*tail.fragment) : std::nullopt;
  // The fragment always comes from the reference, or is cleared. An empty path keeps the base
  // path, and the base query too unless the reference brings one, so "#f" keeps both.
  if (tail.path.empty()) {
    if (tail.query) url.query = std::string(*tail.query);
  } else {
    url.query = tail.query ? std::optional<std::string>(*tail.query) : std::nullopt;
    if (tail.path.starts_with('/')) {
      url.path = tail.path;
    } else {
      size_t slash = base.path.rfind('/');
      // This is the base path up to and including its last '/'. For example, "x" against "/a/b"
      // gives "/a/x".
      std::string dir = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
      url.path = dir + std::string(tail.path);
    }
  }
  // Parsing the joined text again removes dot segments and escapes what the reference added.
  return parse_absolute(url.text());
}

std::string_view raw_uri_path(std::string_view uri) {
  if (size_t n = scheme_length(uri)) uri.remove_prefix(n + 1);
  uri = uri.substr(0, uri.find_first_of("?#"));
  if (uri.starts_with("//")) {
    uri.remove_prefix(2);
    size_t slash = uri.find('/');
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  return uri;
}

}  // namespace platform
