/*
 * Proxies one page request to the website and returns the answer as one frame. obx_cloud_request
 * checks the sign-in switch and the headers through read_cloud_ask, then loads the stored token
 * and sends GET or POST with a bearer header. The status, forwarded headers and body are written
 * into a sealed memory file that becomes the returned Body. A 401 carrying a token error from the
 * website's own origin removes that token through drop_refused_token, which publishes signed out.
 */
#include "account/cloud_request.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "account/account_window.h"
#include "account/cloud_frame.h"
#include "account/sign_in.h"
#include "account/website.h"
#include "platform/http/http_client.h"

namespace obx {
namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + strerror(errno);
}

// What a POST carries: the raw bytes, or the compact JSON text of an argument value.
platform::Result<std::string> request_body(const platform::PageCall& call) {
  // For a non-raw call, a null argument sends an empty body and anything else sends its JSON text.
  // A raw call reads the streamed body whole.
  if (!call.raw) return call.args.is_null() ? std::string() : call.args.dump();
  return call.body.read_all();
}

// Uses pread at explicit offsets, so the file position the earlier writes left at the end does not
// matter. It retries on EINTR and loops on short reads; reaching end of file before `size` bytes
// is an error.
platform::Result<std::string> read_at(int fd, size_t offset, size_t size) {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::fail(errno_text("read"));
    if (n == 0) return platform::fail("read: the answer ended early");
    done += static_cast<size_t>(n);
  }
  return out;
}

// Passes the refused token so that only that token is removed. If the store now holds a different
// one, drop_refused_token leaves it and publishes nothing.
void sign_out_revoked(Account& account, platform::App& app, const std::string& token) {
  (void)drop_refused_token(account, *website_peers(app, account), token, "revoked",
                           std::string("This computer was signed out on ") + kWebsiteHost +
                               ". Sign in again to use your cloud drawings; nothing on this "
                               "computer was lost.");
}

}  // namespace

platform::Result<platform::Body> obx_cloud_request(Account& account, platform::App& app,
                                                   const platform::PageCall& call) {
  if (!account.enabled) return platform::fail(kSignInOffText);
  auto ask = read_cloud_ask(call.headers);
  if (!ask) return std::move(ask).take_error();
  // The token comes before the method: a signed-out page learns that first.
  std::optional<std::string> token = load_token(account.service);
  if (!token)
    return platform::fail(std::string("signed_out: sign in to ") + kWebsiteHost + " first");

  platform::HttpRequest request;
  // account.base is joined with a path that is_visible_path has already limited to the profile and
  // sync API.
  request.url = account.base + ask->path;
  request.headers.push_back(bearer(*token));
  // The method was upper-cased in read_cloud_ask. Any other method, including an empty one, is
  // refused below, but only after the token check.
  if (ask->method == "POST") {
    auto body = request_body(call);
    if (!body) return std::move(body).take_error();
    request.method = "POST";
    request.body = std::move(*body);
    request.headers.push_back(
        {"Content-Type", ask->content_type.value_or("application/octet-stream")});
  } else if (ask->method == "GET") {
    request.method = "GET";
  } else {
    return platform::fail("only GET and POST");
  }
  platform::HttpClient client = site_client();
  auto response = platform::http_request(client, std::move(request));
  // Only getting no answer at all is an error here; HTTP error statuses go into the frame like any
  // other.
  if (!response) return platform::fail("network: " + response.error());

  std::vector<std::pair<std::string, std::string>> answer_headers;
  for (const auto& h : response->headers()) answer_headers.emplace_back(h.name, h.value);
  const std::string head = frame_head(static_cast<uint16_t>(response->status()),
                                      forwarded_headers(answer_headers).dump());

  // The body goes from the client straight into the descriptor that the page receives.
  platform::UniqueFd frame(::memfd_create("tamsic-cloud", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!frame) return platform::fail(errno_text("memfd_create"));
  auto write_head = platform::fd_sink(frame.get())(head);
  if (!write_head) return std::move(write_head).take_error();
  // Counted as pieces arrive, because the file's size would also include the head.
  size_t body_size = 0;
  const platform::BodySink into_frame = platform::fd_sink(frame.get());
  auto read = platform::read_body_into(*response, kCloudBodyLimit,
                                       [&](std::string_view piece) -> platform::Result<void> {
                                         body_size += piece.size();
                                         return into_frame(piece);
                                       });
  // A failed read ends the request as a network error, and the partly written frame goes with its
  // descriptor.
  if (!read) return platform::fail("network: " + read.error());

  // A token error counts only when the website itself gave it, not a host it redirected to.
  if (response->status() == 401 && same_origin(response->final_url(), account.base)) {
    // The body is read back from the frame just after the head instead of being kept in memory. If
    // that read fails, the sign-out check is skipped.
    auto body = read_at(frame.get(), head.size(), body_size);
    if (body && is_token_error(401, *body)) sign_out_revoked(account, app, *token);
  }
  token.reset();
  // Sealed, so the page's side can trust the size it is told.
  ::fcntl(frame.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  // The size is the head plus the counted body, which is everything written to the file.
  return platform::Body::from_fd(std::move(frame), head.size() + body_size);
}

}  // namespace obx
