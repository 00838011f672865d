// The answer of the site scheme to one request, without the web view's request and response
// objects: the caller hands in the method and the URI and puts the answer on the response.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/scheme.h"
#include "protocol/site.h"

namespace obx {

// Status, headers in sending order, body: what the scheme's responder takes.
using SiteAnswer = platform::SchemeAnswer;

// The whole of a regular file in one buffer, or none when it cannot be read. Blocking. Plain
// reads, no mapping: a file truncated while mapped would kill the process on access. A FIFO
// put in the file's place does not block the read.
std::optional<std::string> read_site_file(const std::filesystem::path& file);

using SiteFileReader = std::optional<std::string> (*)(const std::filesystem::path&);

// The answer to a request with `method` for `uri` (as it arrived, still percent-encoded; the
// host is not looked at). Configured headers come first on every answer, except those that
// fail valid_header. "/.shell/account.html" is the compiled-in sign-in page; a missing file is
// 404 "Not found" and a file that cannot be read is 500 with an empty body. HEAD gets no body
// for a served file; every other method is served like GET. Blocking: run it off the main
// thread.
SiteAnswer answer_site_request(const Site& site, std::string_view method, std::string_view uri,
                               SiteFileReader read = read_site_file);

}  // namespace obx
