// The handler of the "ombrix" scheme: every request is answered on a thread of its own.
#pragma once

#include "platform/scheme.h"

namespace obx {

void site_scheme_handler(platform::SchemeRequest request, platform::SchemeResponder responder);

// Answers one request; runs on the request's own thread.
void serve_site_request(const platform::SchemeRequest& request,
                        const platform::SchemeResponder& responder);

}  // namespace obx
