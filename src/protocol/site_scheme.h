// The handler of the "ombrix" scheme: every request is answered on the blocking pool.
#pragma once

#include "platform/webview/scheme.h"

namespace obx {

void site_scheme_handler(platform::SchemeRequest request, platform::SchemeResponder responder);

// Answers one request; runs on a worker of the blocking pool.
void serve_site_request(const platform::SchemeRequest& request,
                        const platform::SchemeResponder& responder);

}  // namespace obx
