// The cloud request proxy: a page's request to the website's sync interface or profile, sent
// with the stored token, answered as one frame of bytes.
#pragma once

#include "account/account_state.h"
#include "platform/base/body.h"
#include "platform/base/result.h"
#include "platform/webview/app.h"
#include "platform/webview/page_invoke.h"

namespace obx {

// The whole request, from the checks to the frame. Blocking (the website call, the credential
// store): run it on the blocking pool.
platform::Result<platform::Body> obx_cloud_request(Account& account, platform::App& app,
                                                   const platform::PageCall& call);

}  // namespace obx
