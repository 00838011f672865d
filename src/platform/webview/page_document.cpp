#include "platform/webview/page_document.h"

#include <glib.h>

#include "platform/base/ascii.h"

namespace platform {
namespace {

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

// Schemes whose documents never have an origin of their own address.
bool opaque_scheme(std::string_view scheme) {
  return scheme == "data" || scheme == "about" || scheme == "blob" || scheme == "javascript" ||
         scheme == "file";
}

}  // namespace

PageOrigin origin_of(std::string_view uri) {
  PageOrigin out{"", "", "null"};
  std::string text(uri);
  gchar* scheme = nullptr;
  gchar* host = nullptr;
  gint port = -1;
  if (!g_uri_split(text.c_str(), G_URI_FLAGS_ENCODED, &scheme, nullptr, &host, &port, nullptr,
                   nullptr, nullptr, nullptr)) {
    return out;
  }
  out.scheme = scheme ? ascii_lowercase(scheme) : "";
  out.host = host ? ascii_lowercase(host) : "";
  g_free(scheme);
  g_free(host);
  if (opaque_scheme(out.scheme)) out.host.clear();
  if (out.scheme.empty() || out.host.empty()) return out;
  // IPv6 literals come back without their brackets.
  bool ipv6 = out.host.find(':') != std::string::npos;
  out.origin = out.scheme + "://" + (ipv6 ? "[" + out.host + "]" : out.host);
  if (port >= 0 && port != default_port(out.scheme)) out.origin += ":" + std::to_string(port);
  return out;
}

void DocumentTracker::commit(std::string_view uri) {
  ++generation_;
  origin_ = origin_of(uri);
  document_.reset();
}

void DocumentTracker::announce(uint64_t document, std::string_view document_uri) {
  if (generation_ == 0) return;
  // The web process names a document only when it becomes the current one, and its messages
  // arrive in order, so the latest matching name wins. One of another origin cannot be the
  // committed document (a late word from a process the view has left).
  if (origin_of(document_uri).origin != origin_.origin) return;
  document_ = document;
}

DocumentTracker::Verdict DocumentTracker::judge(uint64_t document,
                                                std::string_view document_uri) const {
  if (generation_ == 0) return Verdict::refuse;
  if (origin_of(document_uri).origin != origin_.origin) return Verdict::refuse;
  if (!document_) return Verdict::wait;
  return *document_ == document ? Verdict::admit : Verdict::refuse;
}

}  // namespace platform
