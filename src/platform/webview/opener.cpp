/*
 * Hands an address to the desktop's default handler through GIO, and turns a failed launch into an
 * error carrying GIO's message.
 */
#include "platform/webview/opener.h"

#include <gio/gio.h>

#include "platform/base/gobject_ptr.h"

namespace platform {

Result<void> open_in_browser(const std::string& url) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) {
    GErrorPtr err(raw);
    // When GIO fails without setting an error, the text names the address instead.
    return fail(err ? err->message : "cannot open " + url);
  }
  return {};
}

}  // namespace platform
