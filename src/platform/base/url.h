// The few URL operations the shell needs: parse an absolute address, resolve a reference against
// a base, read the parts. They follow the URL Standard (url.spec.whatwg.org) where the shell's
// behaviour depends on it, since the web view parses addresses that way.
//
// GLib's GUri follows RFC 3986 instead, and differs where it matters here: it refuses malformed
// escapes ("%zz"), decodes escaped unreserved characters ("%41" becomes "A"), removes dot
// segments also from paths like "mailto:a/../b", keeps the case of http hosts, treats neither a
// backslash as a slash nor "http:host" as "http://host", and in its relaxed mode ends a host at
// ';'. So the address is split, cleaned, escaped and resolved here; GUri only splits the
// authority into host and port (checking IPv6 literals and the port's range), and GLib turns
// international host names into their ASCII form.
//
// Left out, since no address the shell handles needs them: the rewriting of IPv4 shorthand
// ("0x7f.1"), the compression of IPv6 literals, and Windows drive letters in file URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform {

struct Url {
  std::string scheme;                   // lower case, without the ':'
  std::string userinfo;                 // "user:password", escaped; empty when none
  std::optional<std::string> host;      // none for "mailto:a@b"; http(s): lower-case ASCII
  std::optional<uint16_t> port;         // none when absent or the scheme's default
  std::string path;                     // still percent-encoded; "/" at least for http(s)
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  // A path that is not a list of segments, as in "mailto:a@b", "data:..." or "about:blank".
  bool opaque_path() const;
  // The URL's text form.
  std::string text() const;
};

// http, https, ws, wss, ftp and file: the schemes whose URLs always have a host and a path.
bool is_special_scheme(std::string_view scheme);

// An absolute address; a relative one fails.
Result<Url> parse_url(std::string_view text);
// `reference` resolved against `base`: a relative path, an absolute path, "?query", "#fragment",
// "//host/..." or a whole absolute address.
Result<Url> resolve_url(const Url& base, std::string_view reference);

// The path of an address exactly as written (still percent-encoded, dot segments kept), without
// scheme, authority, query and fragment; empty when it has none.
std::string_view raw_uri_path(std::string_view uri);

}  // namespace platform
