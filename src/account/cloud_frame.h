// The rules of cloud requests that need no network: the request headers the page sends, the
// path rule, the answer headers passed on and the head of the answer frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace obx {

inline constexpr size_t kCloudBodyLimit = 209715200;  // 200 MiB

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the page asked for, after the header rules and the path rule.
struct CloudAsk {
  std::string method;  // upper case; may be empty or something other than GET and POST
  std::string path;
  std::optional<std::string> content_type;  // none: absent or unusable
};

// The value when every byte is a tab or in 0x20 to 0x7E.
std::optional<std::string> header_text(std::string_view value);
// The first value of a header, its name matched without regard to ASCII case.
std::optional<std::string> find_request_header(const HeaderList& headers, std::string_view name);

// Only the profile and the sync API, written so the website cannot read it as another path.
bool is_visible_path(std::string_view path);

// Method, path and content type from the request headers; "missing path" or "not_allowed: only
// the sync API" when the path cannot go.
platform::Result<CloudAsk> read_cloud_ask(const HeaderList& headers);

// The answer headers passed on to the page: content-type, retry-after, x-ombrix-sha256 and
// x-ombrix-version, each its first value and only when its bytes pass header_text.
platform::Json forwarded_headers(const std::vector<std::pair<std::string, std::string>>& headers);

// Status (u16), length of the header text (u32), both big-endian, then the text itself.
std::string frame_head(uint16_t status, std::string_view header_json);

// A 401 whose JSON body names one of the website's token errors.
bool is_token_error(long status, std::string_view body);

// Whether `url` has the scheme, host and port of `base`.
bool same_origin(std::string_view url, std::string_view base);

}  // namespace obx
