// The page's file commands on granted paths: read a whole file, write one atomically, a file's
// size and time, and a folder's entries. Each reaches its path once (open_granted) and reads,
// stats, lists or writes into what that opened, never the path's name again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/atomic_write.h"
#include "files/grants.h"
#include "files/io_error.h"
#include "platform/base/body.h"
#include "platform/base/json.h"
#include "platform/base/result.h"

namespace obx {

// Request headers as the page sent them; names compare case-insensitively, as in HTTP.
using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

// Blocking: the dispatcher runs it on the blocking pool. The whole file becomes one raw body.
platform::Result<platform::Body> obx_read_file(Grants& grants, std::string_view path);

// Blocking: the dispatcher runs it on the blocking pool. `raw_body` is null when the page sent
// an argument object instead of bytes. Answers JSON null.
platform::Result<platform::Json> obx_write_file(Grants& grants, const platform::Body* raw_body,
                                                const RequestHeaders& headers);

// Main thread. A record {size, mtime} for a regular file, else null.
platform::Result<platform::Json> obx_stat(Grants& grants, std::string_view path);

// Main thread. The folder's entries as records {name, dir}, folders first.
platform::Result<platform::Json> obx_list_dir(Grants& grants, std::string_view path);

// The first header of that name, compared ignoring ASCII case.
std::optional<std::string> find_header(const RequestHeaders& headers, std::string_view name);
// The percent-decoded x-obx-path value; none for anything that is not a clean escape of UTF-8.
std::optional<std::string> decode_path_header(std::string_view value);

// Milliseconds since 1970 of a modification time; none before 1970 or for nanoseconds out of
// range.
std::optional<double> mtime_millis(int64_t seconds, int64_t nanoseconds);

struct ListingEntry {
  std::string name;
  bool dir = false;

  bool operator==(const ListingEntry&) const = default;
};

// Folders first, then by the full Unicode lower-casing of the names, compared byte by byte;
// stable. The lower-casing follows the root rules, never the user's locale.
void sort_listing_entries(std::vector<ListingEntry>& entries);
std::string lowercase_name(std::string_view utf8);

}  // namespace obx
