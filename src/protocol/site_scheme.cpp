#include "protocol/site_scheme.h"

#include <cstdio>
#include <cstdlib>

#include "platform/runtime/runtime.h"
#include "platform/webview/app.h"
#include "protocol/site.h"
#include "protocol/site_answer.h"

namespace obx {

void serve_site_request(const platform::SchemeRequest& request,
                        const platform::SchemeResponder& responder) {
  const Site& site = platform::App::get().managed_state<Site>();
  responder.respond(answer_site_request(site, request.method, request.uri));
}

void site_scheme_handler(platform::SchemeRequest request, platform::SchemeResponder responder) {
  // The blocking pool starts a worker when every one is busy, so requests stay concurrent and
  // unlimited as with a thread each, without paying a thread start on the main thread for each.
  platform::submit_blocking(
      [request = std::move(request), responder] { serve_site_request(request, responder); });
}

}  // namespace obx
