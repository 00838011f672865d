// Native dialogs: the open, save and folder pickers and the message boxes. They are always shown
// on the main thread. Each comes in two forms: one that returns at once and calls back on the
// main thread when the person answers (any thread, the main thread included), and one that
// waits for the answer (the blocking pool or another worker, never the main thread, and never
// through a nested main loop).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class PickKind {
  kOpenFile,   // one existing file
  kOpenFiles,  // one or more existing files
  kSaveFile,   // one path; the dialog asks before an existing file is replaced
  kFolder,     // one folder
};

// A file-type filter: the name the dialog shows and the extensions it lets through ("png" or
// ".png"). A filter left with no usable extension is not shown.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialog {
  PickKind kind = PickKind::kOpenFile;
  std::optional<std::string> title;      // none: the toolkit's usual title for the kind
  std::vector<FileFilter> filters;       // shown in this order, the first one chosen
  std::optional<std::string> folder;     // where the dialog starts
  std::optional<std::string> file_name;  // the proposed name; save dialogs only
  // The label of the window the dialog is modal to; a window that is gone gives no parent.
  std::optional<std::string> parent;
};

// The local paths picked, in the dialog's order; none when the dialog was dismissed.
using Picked = std::optional<std::vector<std::string>>;
using PickedCallback = std::function<void(Picked)>;

// "Open File", "Save File" or "Select Folder".
std::string default_dialog_title(PickKind kind);
// The glob patterns of a filter: "*.png" for "png", ".png" and "..png"; empty extensions skipped.
std::vector<std::string> filter_patterns(const FileFilter& filter);

// Shows the dialog and calls `done` on the main thread with the answer. Any thread.
void pick_dialog(FileDialog dialog, PickedCallback done);
// Shows the dialog and waits for the answer. Never on the main thread.
Picked wait_pick_dialog(FileDialog dialog);

// Waiting forms with the kind set; `dialog.kind` is ignored. Never on the main thread.
std::optional<std::string> ask_open_file(FileDialog dialog);
std::optional<std::vector<std::string>> ask_open_files(FileDialog dialog);
std::optional<std::string> ask_save_file(FileDialog dialog);
std::optional<std::string> ask_folder(FileDialog dialog);

enum class MessageKind { kInfo, kWarning, kError };

struct MessageBox {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::kInfo;
  std::optional<std::string> parent;  // none: a box of its own, on no window
};

// The two buttons of a question box; the labels are shown as given.
struct Choice {
  std::string accept = "OK";
  std::string refuse = "Cancel";
};

// A box with one OK button. Returns at once; `closed`, when given, runs on the main thread
// once the box is closed. Any thread.
void show_message(MessageBox box, std::function<void()> closed = {});
// The same, waiting until the box is closed. Never on the main thread.
void wait_message(MessageBox box);

// A box with the two buttons of `choice`. Returns at once; `done` gets true on the main thread
// for the accept button, false for the other button and for any other way of closing. Any
// thread.
void ask_ok_cancel(MessageBox box, Choice choice, std::function<void(bool)> done);
// The same, waiting for the answer. Never on the main thread.
bool wait_ok_cancel(MessageBox box, Choice choice = {});

}  // namespace platform
