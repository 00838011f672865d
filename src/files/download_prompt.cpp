/*
 * Sends a window's download to a place the person picks in a save dialog. For an ordinary
 * download, ask_download_path hooks the download's "decide-destination" and "failed" signals with
 * a shared Prompt. The dialog then answers later, on its own callback, and the download either
 * gets a destination or is cancelled. A download of an address the site serves is cancelled in
 * WebKit at once. The same kind of dialog then runs, and the site's bytes are fetched and written
 * on the blocking pool, with the grant following a successful write.
 */
#include "files/download_prompt.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "files/atomic_write.h"
#include "platform/base/gobject_ptr.h"
#include "platform/base/percent.h"
#include "platform/base/url.h"
#include "platform/runtime/runtime.h"

namespace obx {
namespace {

// The path without trailing slashes; "/" stays.
std::string_view trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Example: "/home/u/Downloads/a.zip/" gives "a.zip". A path that ends in "", "." or ".." proposes
// no name.
std::optional<std::string> final_name(std::string_view path) {
  path = trimmed(path);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

// Example: "/a" gives "/" and "/x/y" gives "/x". A bare "a.zip" has no slash and so no parent, and
// the dialog then starts in its own default folder.
std::optional<std::string> parent_of(std::string_view path) {
  path = trimmed(path);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

// WebKit's own choice of destination: the download folder with the suggested name.
std::string default_destination(const std::string& name) {
  // Without a known download folder, or with no suggested name, only the name goes back, and it
  // may be empty.
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads && !name.empty()) return std::string(downloads) + "/" + name;
  return name;
}

// What one download's prompt needs after its dialog has closed.
struct Prompt {
  std::string label;
  GrantSavedPath grant;
  bool failed = false;  // the download ended (e.g. its view went away) before the answer
};

using PromptPtr = std::shared_ptr<Prompt>;

// The destroy notify of each signal connection. Each connection owns its own heap PromptPtr, so
// the Prompt lives until both connections and the dialog callback's copy are gone.
void free_prompt(gpointer data, GClosure*) {
  delete static_cast<PromptPtr*>(data);
}

PromptPtr& prompt_of(gpointer data) {
  return *static_cast<PromptPtr*>(data);
}

// Marks the download as ended, so a dialog answer that arrives afterwards leaves the download
// untouched.
void on_failed(WebKitDownload*, GError*, gpointer data) {
  prompt_of(data)->failed = true;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  PromptPtr prompt = prompt_of(data);
  platform::FileDialog dialog = download_dialog(default_destination(suggested ? suggested : ""));
  dialog.parent = prompt->label;

  // Answered later: returning TRUE without a destination keeps the download waiting for
  // webkit_download_set_destination or webkit_download_cancel.
  auto keep = platform::GObjectPtr<WebKitDownload>::ref(download);
  platform::pick_dialog(std::move(dialog), [keep, prompt](platform::Picked picked) {
    if (prompt->failed) return;
    if (!picked || picked->empty()) {
      webkit_download_cancel(keep.get());
      return;
    }
    const std::string& path = picked->front();
    platform::GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    // A path that cannot become a file URI cancels the download rather than leaving it waiting.
    if (!uri) {
      webkit_download_cancel(keep.get());
      return;
    }
    // The grant comes before the download is given its destination.
    if (prompt->grant) prompt->grant(path);
    // The dialog has asked before an existing file is replaced.
    webkit_download_set_allow_overwrite(keep.get(), TRUE);
    webkit_download_set_destination(keep.get(), uri.get());
  });
  return TRUE;
}

void save_site_download(const std::string& label, const std::string& uri, GrantSavedPath grant,
                        const SiteDownloads& site) {
  platform::FileDialog dialog = download_dialog(default_destination(site_download_name(uri)));
  dialog.parent = label;
  auto fetch = site.fetch;
  platform::pick_dialog(std::move(dialog), [uri, grant = std::move(grant),
                                            fetch = std::move(fetch)](platform::Picked picked) {
    // A dismissed dialog ends it: nothing was started in WebKit, so nothing needs cancelling.
    if (!picked || picked->empty()) return;
    platform::submit_blocking([uri, grant, fetch, path = picked->front()] {
      // Stays a failure when no fetch is set, so that case also reports on stderr and grants
      // nothing.
      platform::Result<void> saved = platform::fail("no site to download from");
      if (fetch) {
        auto bytes = fetch(uri);
        saved = bytes ? save_site_file(path, std::move(*bytes)) : platform::fail(bytes.error());
      }
      if (!saved) {
        std::fprintf(stderr, "download of %s into %s failed: %s\n", uri.c_str(), path.c_str(),
                     saved.error().c_str());
        return;
      }
      if (grant) grant(path);
    });
  });
}

}  // namespace

platform::Result<void> save_site_file(const std::string& path, std::string bytes) {
  return write_file_atomic(path, platform::Body::from_bytes(std::move(bytes)));
}

std::string site_download_name(std::string_view uri) {
  std::string_view path = platform::raw_uri_path(uri);
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Example: ".../docs/" gives "index.html", and ".../a%20b.txt" gives "a b.txt". With
  // ".../x%2Fy", decoding would yield a '/', so "x%2Fy" is kept as it stands.
  if (last.empty()) return "index.html";
  // An escaped '/' or NUL would make the name something else: the segment then stays as it is.
  auto decoded = platform::percent_decode(last, platform::BadEscape::kKeep);
  if (decoded->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return std::string(last);
  return *decoded;
}

platform::FileDialog download_dialog(std::string_view destination) {
  platform::FileDialog d;
  d.kind = platform::PickKind::kSaveFile;
  d.title = "Save";
  d.file_name = final_name(destination);
  // An empty parent is left out, so the dialog's own starting folder applies.
  if (auto parent = parent_of(destination); parent && !parent->empty()) d.folder = *parent;
  return d;
}

void ask_download_path(const std::string& label, WebKitDownload* download, GrantSavedPath grant,
                       const SiteDownloads& site) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && site.serves && site.serves(uri)) {
    // WebKit's attempt would only fail; it ends here unseen and the shell saves the file.
    std::string address = uri;
    webkit_download_cancel(download);
    save_site_download(label, address, std::move(grant), site);
    return;
  }
  auto prompt = std::make_shared<Prompt>(Prompt{label, std::move(grant)});
  // Both handlers share one Prompt, which is how a "failed" signal reaches the dialog callback
  // started from "decide-destination".
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination),
                        new PromptPtr(prompt), free_prompt, GConnectFlags(0));
  g_signal_connect_data(download, "failed", G_CALLBACK(on_failed), new PromptPtr(prompt),
                        free_prompt, GConnectFlags(0));
}

}  // namespace obx
