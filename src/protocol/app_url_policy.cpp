/*
 * Decides whether an address belongs to the shell's own site: blob, data and about addresses, any
 * address on the site scheme, and http or https on that scheme's localhost host.
 */
#include "protocol/app_url_policy.h"

#include <string>

#include "protocol/site_files.h"

namespace obx {

bool is_app_url(const platform::Url& url) {
  const std::string& scheme = url.scheme;
  if (scheme == "blob" || scheme == "data" || scheme == "about") return true;
  if (scheme == kSiteScheme) return true;
  if (scheme == "http" || scheme == "https") {
    return url.host && *url.host == std::string(kSiteScheme) + ".localhost";
  }
  return false;
}

bool is_app_url(std::string_view url) {
  auto parsed = platform::parse_url(url);
  return parsed && is_app_url(*parsed);
}

}  // namespace obx
