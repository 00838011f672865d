#include "protocol/site_scheme.h"

#include <cstdio>
#include <cstdlib>

#include "platform/app.h"
#include "platform/runtime.h"
#include "protocol/site.h"
#include "protocol/site_answer.h"

namespace obx {

void serve_site_request(const platform::SchemeRequest& request,
                        const platform::SchemeResponder& responder) {
  const Site& site = platform::App::get().managed_state<Site>();
  responder.respond(answer_site_request(site, request.method, request.uri));
}

void site_scheme_handler(platform::SchemeRequest request, platform::SchemeResponder responder) {
  auto started = platform::spawn_thread(
      [request = std::move(request), responder] { serve_site_request(request, responder); });
  if (!started) {
    // No thread for this request: answer it here rather than leave the page waiting.
    platform::SchemeAnswer busy;
    busy.status = 503;
    responder.respond(std::move(busy));
  }
}

}  // namespace obx
