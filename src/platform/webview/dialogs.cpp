/*
 * Shows GTK file pickers and message boxes on the main thread and hands their answers to
 * callbacks, with blocking wait_ forms for other threads that wait on a promise. Each dialog
 * carries a shared Shown state attached to both its "response" and "destroy" handlers, and
 * whichever fires first gives the answer. A dialog destroyed along with its parent window
 * therefore still answers, with the dismissed value. Save pickers ask a replace question, answered
 * through its own response handler, before answering. Parents are looked up by window label, and
 * each dialog is made modal within its parent's own window group.
 */
#include "platform/webview/dialogs.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <utility>

#include "platform/base/gobject_ptr.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/app.h"
#include "platform/webview/window_record.h"

namespace platform {
namespace {

// GTK wants UTF-8 in titles, names and labels; a stray byte would only earn a warning and a
// blank label.
std::string utf8(const std::string& text) {
  // g_utf8_make_valid swaps invalid sequences for U+FFFD, so a stray 0xFF byte shows as one
  // replacement mark instead of blanking the text.
  GCharPtr valid(g_utf8_make_valid(text.data(), gssize(text.size())));
  return valid.get();
}

// The window the dialog belongs to, when it is still there and has a native window.
GtkWindow* parent_window(const std::optional<std::string>& label) {
  if (!label) return nullptr;
  auto found = App::get().find_window(*label);
  if (!found) return nullptr;
  auto rec = found->record();
  // A closing window, one without a native window, or one not yet realized gives no parent, and
  // the dialog opens on its own.
  if (!rec->alive || !rec->window || !gtk_widget_get_realized(GTK_WIDGET(rec->window)))
    return nullptr;
  return rec->window;
}

void make_modal_to(GtkWindow* dialog, GtkWindow* parent) {
  if (!parent) return;
  // GTK's modality covers a whole window group, and every window is in the default group
  // unless given one: a group of the parent's own keeps the other windows usable. The
  // transient dialog joins its parent's group.
  if (!gtk_window_has_group(parent)) {
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, parent);
    g_object_unref(group);  // the window keeps it
  }
  gtk_window_set_transient_for(dialog, parent);
  gtk_window_set_modal(dialog, TRUE);
  // A dialog whose window has closed has nobody left to answer; it goes too and counts as
  // dismissed.
  gtk_window_set_destroy_with_parent(dialog, TRUE);
  gtk_window_set_position(dialog, GTK_WIN_POS_CENTER_ON_PARENT);
}

// One shown dialog: its answer is given exactly once, by a response or by the dialog's end.
template <class Answer>
struct Shown {
  std::function<void(Answer)> done;
  // Given when the dialog ends without a response; value-initialised, so it is false for bool and
  // the empty value for Picked.
  Answer dismissed{};
  bool answered = false;

  void answer(Answer a) {
    // The response handlers answer and then destroy the dialog, which fires "destroy" and calls
    // answer a second time; this flag makes that call do nothing.
    if (answered) return;
    answered = true;
    if (done) done(std::move(a));
  }
};

template <class Answer>
void free_shown(gpointer data, GClosure*) {
  // Each connection owns one heap copy of the shared pointer. GLib calls this when the handler is
  // disconnected, which drops that connection's reference.
  delete static_cast<std::shared_ptr<Shown<Answer>>*>(data);
}

// Connects `handler` with a strong reference to the dialog's state as its data.
template <class Answer, class Fn>
void connect_shown(GtkWidget* dialog, const char* signal, Fn handler,
                   const std::shared_ptr<Shown<Answer>>& shown) {
  g_signal_connect_data(dialog, signal, G_CALLBACK(handler),
                        new std::shared_ptr<Shown<Answer>>(shown), free_shown<Answer>,
                        GConnectFlags(0));
}

template <class Answer>
Shown<Answer>& shown_of(gpointer data) {
  // data is the heap copy made by connect_shown, so the Shown lives as long as either connection
  // does.
  return **static_cast<std::shared_ptr<Shown<Answer>>*>(data);
}

template <class Answer>
void on_destroy(GtkWidget*, gpointer data) {
  auto& shown = shown_of<Answer>(data);
  // Only matters when no response came first, for example when the dialog goes with its parent.
  shown.answer(shown.dismissed);
}

// The chosen local files in the dialog's order; with local-only on, GTK offers no others.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  // Non-local entries give no path and are skipped; the list and its file references are released
  // after the loop.
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* f = files; f; f = f->next) {
    GCharPtr path(g_file_get_path(G_FILE(f->data)));
    if (path) out.emplace_back(path.get());
  }
  g_slist_free_full(files, g_object_unref);
  return out;
}

void on_pick_response(GtkDialog* dialog, int response, gpointer data) {
  // Any response but accept (cancel, Escape, closing the dialog) leaves the default, empty Picked.
  Picked picked;
  if (response == GTK_RESPONSE_ACCEPT) picked = chosen_paths(GTK_FILE_CHOOSER(dialog));
  shown_of<Picked>(data).answer(std::move(picked));
  // The destroy this triggers finds the answer already given.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The question before an existing file is replaced. GTK's own confirmation runs a nested main
// loop (gtk_dialog_run), which would hold up quitting and re-enter the caller; this one is
// answered through its response like every other dialog here.
struct ReplaceQuestion {
  GtkWidget* chooser;
  std::shared_ptr<Shown<Picked>> shown;
  std::string path;
};

void free_question(gpointer data, GClosure*) {
  delete static_cast<ReplaceQuestion*>(data);
}

void on_replace_response(GtkDialog* question, int response, gpointer data) {
  auto& q = *static_cast<ReplaceQuestion*>(data);
  // Only the question closes; the chooser and its Shown stay, so no answer is given until the
  // person picks again or cancels.
  if (response != GTK_RESPONSE_ACCEPT) {
    // Back to the save dialog to pick another name.
    gtk_widget_destroy(GTK_WIDGET(question));
    return;
  }
  // The answer is the single existing path the person agreed to overwrite.
  q.shown->answer(std::vector<std::string>{q.path});
  // The question was made with destroy-with-parent, so it goes along with the chooser.
  gtk_widget_destroy(q.chooser);  // takes the question with it
}

void ask_replace(GtkWidget* chooser, const std::string& path,
                 const std::shared_ptr<Shown<Picked>>& shown) {
  // For "/data/docs/a.txt" the texts become "a.txt" and "docs", converted for display by
  // g_filename_display_name.
  GCharPtr base(g_path_get_basename(path.c_str()));
  GCharPtr folder_path(g_path_get_dirname(path.c_str()));
  GCharPtr folder(g_path_get_basename(folder_path.get()));
  GCharPtr name(g_filename_display_name(base.get()));
  GCharPtr folder_name(g_filename_display_name(folder.get()));
  GtkWidget* question = gtk_message_dialog_new(
      GTK_WINDOW(chooser), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
      "A file named \u201c%s\u201d already exists. Do you want to replace it?", name.get());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(question),
      "The file already exists in \u201c%s\u201d. Replacing it will overwrite its contents.",
      folder_name.get());
  gtk_dialog_add_button(GTK_DIALOG(question), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(question), "_Replace", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
  // The question's data holds its own reference to shown, and GLib frees it through free_question
  // when the handler goes.
  g_signal_connect_data(question, "response", G_CALLBACK(on_replace_response),
                        new ReplaceQuestion{chooser, shown, path}, free_question, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(question));
}

void on_save_response(GtkDialog* dialog, int response, gpointer data) {
  if (response == GTK_RESPONSE_ACCEPT) {
    auto paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    // Only the first path is checked, since a save chooser selects one file; the chooser stays
    // open while the question is asked.
    if (!paths.empty() && g_file_test(paths.front().c_str(), G_FILE_TEST_EXISTS)) {
      // data is the heap pointer from connect_shown, so the question shares the same Shown.
      ask_replace(GTK_WIDGET(dialog), paths.front(),
                  *static_cast<std::shared_ptr<Shown<Picked>>*>(data));
      return;
    }
  }
  // No existing file or no accept: answer and close as for an open picker.
  on_pick_response(dialog, response, data);
}

void show_pick_dialog(const FileDialog& d, PickedCallback done) {
  assert_main_thread("pick_dialog");
  // Both open kinds keep these defaults and differ only in select-multiple below.
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  switch (d.kind) {
    case PickKind::kOpenFile:
    case PickKind::kOpenFiles:
      break;
    case PickKind::kSaveFile:
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      accept = "_Save";
      break;
    case PickKind::kFolder:
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      accept = "_Select";
      break;
  }
  // No title falls back to the kind's default, so a kSaveFile picker with none is titled "Save
  // File".
  std::string title = utf8(d.title.value_or(default_dialog_title(d.kind)));
  GtkWindow* parent = parent_window(d.parent);
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  accept, GTK_RESPONSE_ACCEPT, nullptr);
  make_modal_to(GTK_WINDOW(dialog), parent);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  // Local-only keeps chosen_paths from receiving files that have no local path.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, d.kind == PickKind::kOpenFiles);

  // Folder pickers get no filters, since the patterns match file names.
  if (d.kind != PickKind::kFolder) {
    for (const FileFilter& f : d.filters) {
      auto patterns = filter_patterns(f);
      // A filter whose extensions are all empty or dots gives no patterns and is left out rather
      // than shown as a filter that matches nothing.
      if (patterns.empty()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, utf8(f.name).c_str());
      for (const auto& p : patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }
  // An empty folder text is skipped instead of being handed to GTK.
  if (d.folder && !d.folder->empty())
    gtk_file_chooser_set_current_folder(chooser, d.folder->c_str());
  if (d.kind == PickKind::kSaveFile && d.file_name)
    gtk_file_chooser_set_current_name(chooser, utf8(*d.file_name).c_str());

  // One Shown serves both handlers, so either a response or destruction answers, and only once.
  auto shown = std::make_shared<Shown<Picked>>();
  shown->done = std::move(done);
  connect_shown(dialog, "response",
                d.kind == PickKind::kSaveFile ? on_save_response : on_pick_response, shown);
  connect_shown(dialog, "destroy", on_destroy<Picked>, shown);
  gtk_window_present(GTK_WINDOW(dialog));
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::kWarning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::kError:
      return GTK_MESSAGE_ERROR;
    case MessageKind::kInfo:
      break;
  }
  // kInfo and any value outside the listed kinds both give an info box.
  return GTK_MESSAGE_INFO;
}

void add_button(GtkWidget* dialog, const std::string& label, int response) {
  // A plain label: the texts are shown as given, an underscore included.
  GtkWidget* button = gtk_button_new_with_label(utf8(label).c_str());
  gtk_widget_set_can_default(button, TRUE);
  gtk_widget_show(button);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, response);
}

GtkWidget* new_message_box(const MessageBox& box) {
  assert_main_thread("message box");
  GtkWindow* parent = parent_window(box.parent);
  // The text goes through "%s", so percent signs in it show as written. Modality comes from
  // make_modal_to rather than flags so the parent's own group applies.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(0), message_type(box.kind),
                                             GTK_BUTTONS_NONE, "%s", utf8(box.text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), utf8(box.title).c_str());
  make_modal_to(GTK_WINDOW(dialog), parent);
  return dialog;
}

void on_bool_response(GtkDialog* dialog, int response, gpointer data) {
  // Only GTK_RESPONSE_ACCEPT counts as yes; the OK button's GTK_RESPONSE_OK, the refuse button and
  // Escape all give false.
  shown_of<bool>(data).answer(response == GTK_RESPONSE_ACCEPT);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

std::string default_dialog_title(PickKind kind) {
  switch (kind) {
    case PickKind::kSaveFile:
      return "Save File";
    case PickKind::kFolder:
      return "Select Folder";
    case PickKind::kOpenFile:
    case PickKind::kOpenFiles:
      break;
  }
  return "Open File";
}

std::vector<std::string> filter_patterns(const FileFilter& filter) {
  std::vector<std::string> out;
  for (const std::string& ext : filter.extensions) {
    // Leading dots are dropped, so ".txt", "..txt" and "txt" all give "*.txt", while "." and ""
    // give nothing.
    size_t start = ext.find_first_not_of('.');
    if (start == std::string::npos) continue;
    out.push_back("*." + ext.substr(start));
  }
  return out;
}

void pick_dialog(FileDialog dialog, PickedCallback done) {
  // Callable from any thread; the GTK work goes through on_main because show_pick_dialog asserts
  // the main thread.
  on_main([dialog = std::move(dialog), done = std::move(done)]() mutable {
    show_pick_dialog(dialog, std::move(done));
  });
}

Picked wait_pick_dialog(FileDialog dialog) {
  // The answer comes from the main thread's event loop, so waiting on the main thread would never
  // return.
  assert_main_thread_not("wait_pick_dialog");
  auto promise = std::make_shared<std::promise<Picked>>();
  auto answer = promise->get_future();
  // The callback owns the promise, and set_value runs once because Shown answers once.
  pick_dialog(std::move(dialog), [promise](Picked p) { promise->set_value(std::move(p)); });
  return answer.get();
}

namespace {

std::optional<std::string> pick_one(FileDialog dialog, PickKind kind) {
  dialog.kind = kind;
  Picked picked = wait_pick_dialog(std::move(dialog));
  // Both a dismissed picker and an empty list give nullopt; otherwise the first path is returned.
  if (!picked || picked->empty()) return std::nullopt;
  return std::move(picked->front());
}

}  // namespace

std::optional<std::string> ask_open_file(FileDialog dialog) {
  return pick_one(std::move(dialog), PickKind::kOpenFile);
}

std::optional<std::vector<std::string>> ask_open_files(FileDialog dialog) {
  dialog.kind = PickKind::kOpenFiles;
  // The picked list is returned as it is, nullopt when dismissed.
  return wait_pick_dialog(std::move(dialog));
}

std::optional<std::string> ask_save_file(FileDialog dialog) {
  return pick_one(std::move(dialog), PickKind::kSaveFile);
}

std::optional<std::string> ask_folder(FileDialog dialog) {
  return pick_one(std::move(dialog), PickKind::kFolder);
}

void show_message(MessageBox box, std::function<void()> closed) {
  on_main([box = std::move(box), closed = std::move(closed)]() mutable {
    GtkWidget* dialog = new_message_box(box);
    add_button(dialog, "OK", GTK_RESPONSE_OK);
    auto shown = std::make_shared<Shown<bool>>();
    // The bool is ignored: the closed callback runs once however the box ends.
    shown->done = [closed = std::move(closed)](bool) {
      if (closed) closed();
    };
    connect_shown(dialog, "response", on_bool_response, shown);
    connect_shown(dialog, "destroy", on_destroy<bool>, shown);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

void wait_message(MessageBox box) {
  assert_main_thread_not("wait_message");
  auto promise = std::make_shared<std::promise<void>>();
  auto closed = promise->get_future();
  show_message(std::move(box), [promise] { promise->set_value(); });
  closed.get();
}

void ask_ok_cancel(MessageBox box, Choice choice, std::function<void(bool)> done) {
  on_main([box = std::move(box), choice = std::move(choice), done = std::move(done)]() mutable {
    GtkWidget* dialog = new_message_box(box);
    add_button(dialog, choice.refuse, GTK_RESPONSE_REJECT);
    add_button(dialog, choice.accept, GTK_RESPONSE_ACCEPT);
    auto shown = std::make_shared<Shown<bool>>();
    shown->done = std::move(done);
    // A box destroyed with its window counts as refused.
    shown->dismissed = false;
    connect_shown(dialog, "response", on_bool_response, shown);
    connect_shown(dialog, "destroy", on_destroy<bool>, shown);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

bool wait_ok_cancel(MessageBox box, Choice choice) {
  assert_main_thread_not("wait_ok_cancel");
  auto promise = std::make_shared<std::promise<bool>>();
  auto answer = promise->get_future();
  ask_ok_cancel(std::move(box), std::move(choice),
                [promise](bool yes) { promise->set_value(yes); });
  // Blocks until a button is pressed or the box is destroyed.
  return answer.get();
}

}  // namespace platform
