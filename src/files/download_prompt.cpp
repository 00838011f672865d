#include "files/download_prompt.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <utility>

#include "platform/gobject_ptr.h"

namespace obx {
namespace {

// The path without trailing slashes; "/" stays.
std::string_view trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::optional<std::string> final_name(std::string_view path) {
  path = trimmed(path);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::optional<std::string> parent_of(std::string_view path) {
  path = trimmed(path);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

// What one download's prompt needs after its dialog has closed.
struct Prompt {
  std::string label;
  GrantSavedPath grant;
  bool failed = false;  // the download ended (e.g. its view went away) before the answer
};

using PromptPtr = std::shared_ptr<Prompt>;

void free_prompt(gpointer data, GClosure*) {
  delete static_cast<PromptPtr*>(data);
}

PromptPtr& prompt_of(gpointer data) {
  return *static_cast<PromptPtr*>(data);
}

void on_failed(WebKitDownload*, GError*, gpointer data) {
  prompt_of(data)->failed = true;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  PromptPtr prompt = prompt_of(data);
  // WebKit's own choice would be the download folder with the suggested name.
  std::string destination = suggested ? suggested : "";
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads && !destination.empty()) destination = std::string(downloads) + "/" + destination;
  platform::FileDialog dialog = download_dialog(destination);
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
    if (!uri) {
      webkit_download_cancel(keep.get());
      return;
    }
    if (prompt->grant) prompt->grant(path);
    // The dialog has asked before an existing file is replaced.
    webkit_download_set_allow_overwrite(keep.get(), TRUE);
    webkit_download_set_destination(keep.get(), uri.get());
  });
  return TRUE;
}

}  // namespace

platform::FileDialog download_dialog(std::string_view destination) {
  platform::FileDialog d;
  d.kind = platform::PickKind::kSaveFile;
  d.title = "Save";
  d.file_name = final_name(destination);
  if (auto parent = parent_of(destination); parent && !parent->empty()) d.folder = *parent;
  return d;
}

void ask_download_path(const std::string& label, WebKitDownload* download, GrantSavedPath grant) {
  auto prompt = std::make_shared<Prompt>(Prompt{label, std::move(grant)});
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination),
                        new PromptPtr(prompt), free_prompt, GConnectFlags(0));
  g_signal_connect_data(download, "failed", G_CALLBACK(on_failed), new PromptPtr(prompt),
                        free_prompt, GConnectFlags(0));
}

}  // namespace obx
