/*
 * Page calls reach dispatch_command, which looks the command name up in one static table whose
 * entries say whether the body runs on an async task and whether it needs the calling window. The
 * bodies take managed states from the app, read their arguments through page_args or string_arg,
 * and push slow work onto run_blocking. Each body returns an Answer, which answer() turns into an
 * error, JSON or bytes reply. command_names and is_async_command read the same table, so the table
 * alone decides which names exist and how each one runs.
 */
#include "main/dispatcher.h"

#include <exception>
#include <functional>
#include <string>

#include "account/account_state.h"
#include "account/account_window.h"
#include "account/cloud_request.h"
#include "account/sign_in.h"
#include "control/control_state.h"
#include "control/forward.h"
#include "files/dialog_opts.h"
#include "files/file_commands.h"
#include "files/grants.h"
#include "files/launch_files.h"
#include "files/native_picker.h"
#include "main/shell_config.h"
#include "platform/base/args.h"
#include "platform/runtime/runtime.h"
#include "updates/update_check.h"
#include "updates/update_settings.h"
#include "windows/open_window.h"
#include "windows/suite_state.h"
#include "windows/window_commands.h"

namespace obx {
namespace {

using platform::Json;
using platform::Result;
using CommandBody = std::function<Result<Answer>(CommandContext&)>;

// One table entry. With async set, the body runs on a spawned task instead of the dispatching
// thread. With needs_caller set, the calling window is looked up before the body runs, and the
// call fails if that window is missing. Every body in the table that dereferences c.caller belongs
// to an entry with needs_caller set.
struct Command {
  std::string_view name;
  bool async;
  bool needs_caller;
  CommandBody body;
};

// Page arguments come from an argument object; a raw body in its place fails extraction.
Result<Json*> page_args(CommandContext& ctx) {
  // A raw call carries bytes in place of an argument object, so extraction fails with a text that
  // names the command. Otherwise the result points into ctx.call and is valid only while that call
  // lives.
  if (ctx.call.raw) return platform::fail(platform::raw_body_text(ctx.call.command));
  return &ctx.call.args;
}

// An error passes through unchanged; any value that Json can be built from becomes a JSON answer.
template <class T>
Result<Answer> json_answer(Result<T> r) {
  if (!r) return std::move(r).take_error();
  return Answer(Json(std::move(*r)));
}

// Reads one string argument by key. Errors from page_args and arg_string are returned as they are.
Result<std::string> string_arg(CommandContext& ctx, std::string_view key) {
  auto args = page_args(ctx);
  if (!args) return std::move(args).take_error();
  return platform::arg_string(ctx.call.command, **args, key);
}

// A dialog command: its options, then the dialog shown for the calling window and awaited on
// the blocking pool.
using DialogBody = Result<Json> (*)(Grants&, FilePicker&, const DialogOpts&);
// The options are read and checked before any blocking work starts. The blocking lambda captures
// grants, picker and opts by reference, so it relies on run_blocking having returned before this
// body does.
CommandBody dialog_command(DialogBody body) {
  return [body](CommandContext& c) -> Result<Answer> {
    auto& grants = c.app.managed_state<Grants>();
    auto args = page_args(c);
    if (!args) return std::move(args).take_error();
    auto opts = read_dialog_opts(c.call.command, **args);
    if (!opts) return std::move(opts).take_error();
    NativePicker picker(c.caller->label());
    return json_answer(platform::run_blocking([&] { return body(grants, picker, *opts); }));
  };
}

// Built once, as a function-local static whose initialisation C++ makes thread-safe, and never
// changed after that. Its order is the order command_names reports. find_command takes the first
// match, so a repeated name would make every later entry with that name unreachable.
const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      {"obx_info", false, true,
       [](CommandContext& c) -> Result<Answer> {
         return Answer(obx_info(c.app, c.caller->label()));
       }},
      {"obx_read_file", true, false,
       [](CommandContext& c) -> Result<Answer> {
         auto& grants = c.app.managed_state<Grants>();
         auto path = string_arg(c, "path");
         if (!path) return std::move(path).take_error();
         // The read runs on the blocking pool. Its result becomes the Answer directly, without
         // json_answer's Json wrapping.
         auto body = platform::run_blocking([&] { return obx_read_file(grants, *path); });
         if (!body) return std::move(body).take_error();
         return Answer(std::move(*body));
       }},
      {"obx_write_file", true, false,
       [](CommandContext& c) -> Result<Answer> {
         auto& grants = c.app.managed_state<Grants>();
         return json_answer(platform::run_blocking([&] {
           // This entry does not go through page_args, so a raw body is no error here. The bytes
           // are passed only when the call is raw; otherwise obx_write_file gets nullptr and
           // decides from the headers alone.
           return obx_write_file(grants, c.call.raw ? &c.call.body : nullptr, c.call.headers);
         }));
       }},
      {"obx_stat", false, false,
       [](CommandContext& c) -> Result<Answer> {
         auto& grants = c.app.managed_state<Grants>();
         auto path = string_arg(c, "path");
         if (!path) return std::move(path).take_error();
         return json_answer(obx_stat(grants, *path));
       }},
      {"obx_list_dir", false, false,
       [](CommandContext& c) -> Result<Answer> {
         auto& grants = c.app.managed_state<Grants>();
         auto path = string_arg(c, "path");
         if (!path) return std::move(path).take_error();
         return json_answer(obx_list_dir(grants, *path));
       }},
      {"obx_open_dialog", true, true, dialog_command(obx_open_dialog)},
      {"obx_save_dialog", true, true, dialog_command(obx_save_dialog)},
      {"obx_open_folder_dialog", true, true, dialog_command(obx_open_folder_dialog)},
      {"obx_launch_files", false, true,
       [](CommandContext& c) -> Result<Answer> {
         return json_answer(obx_launch_files(c.caller->label(), c.app.managed_state<Launch>(),
                                             c.app.managed_state<Suite>()));
       }},
      {"obx_close_window", false, true,
       [](CommandContext& c) -> Result<Answer> { return Answer(obx_close_window(*c.caller)); }},
      {"obx_windows_open", false, true,
       [](CommandContext& c) -> Result<Answer> {
         Suite& suite = c.app.managed_state<Suite>();
         Grants& grants = c.app.managed_state<Grants>();
         auto args = page_args(c);
         if (!args) return std::move(args).take_error();
         // Any error in the open arguments is returned before a window or state is touched.
         auto open = read_open_args(**args);
         if (!open) return std::move(open).take_error();
         return json_answer(obx_windows_open(c.app, *c.caller, suite, grants, *open));
       }},
      {"obx_windows_list", false, false,
       [](CommandContext& c) -> Result<Answer> {
         return json_answer(obx_windows_list(c.app, c.app.managed_state<Suite>()));
       }},
      {"obx_windows_focus", false, false,
       [](CommandContext& c) -> Result<Answer> {
         Suite& suite = c.app.managed_state<Suite>();
         auto args = page_args(c);
         if (!args) return std::move(args).take_error();
         auto id = platform::arg_string(c.call.command, **args, "id");
         if (!id) return std::move(id).take_error();
         return json_answer(obx_windows_focus(c.app, suite, *id));
       }},
      {"obx_windows_focus_hub", false, false,
       [](CommandContext& c) -> Result<Answer> {
         return json_answer(obx_windows_focus_hub(c.app, c.app.managed_state<Suite>()));
       }},
      {"obx_control_start", false, true,
       [](CommandContext& c) -> Result<Answer> {
         return json_answer(obx_control_start(c.app, c.caller->label(),
                                              c.app.managed_state<Suite>(),
                                              c.app.managed_state<Control>()));
       }},
      {"obx_control_stop", false, true,
       [](CommandContext& c) -> Result<Answer> {
         return json_answer(obx_control_stop(c.caller->label(), c.app.managed_state<Suite>(),
                                             c.app.managed_state<Control>()));
       }},
      {"obx_control_server", false, true,
       [](CommandContext& c) -> Result<Answer> {
         return json_answer(obx_control_server(c.caller->label(), c.app.managed_state<Suite>(),
                                               c.app.managed_state<Control>()));
       }},
      {"obx_control_new_token", false, true,
       [](CommandContext& c) -> Result<Answer> {
         return json_answer(obx_control_new_token(c.caller->label(), c.app.managed_state<Suite>(),
                                                  c.app.managed_state<Control>()));
       }},
      {"obx_control_drop_session", false, true,
       [](CommandContext& c) -> Result<Answer> {
         Suite& suite = c.app.managed_state<Suite>();
         Control& control = c.app.managed_state<Control>();
         auto id = string_arg(c, "id");
         if (!id) return std::move(id).take_error();
         return json_answer(obx_control_drop_session(c.caller->label(), suite, control, *id));
       }},
      {"obx_control_reply", false, true,
       [](CommandContext& c) -> Result<Answer> {
         Control& control = c.app.managed_state<Control>();
         auto args = page_args(c);
         if (!args) return std::move(args).take_error();
         // Only id and missing can fail here. arg_any has no error path, so a missing "answer" key
         // still reaches obx_control_reply.
         auto id = platform::arg_u64(c.call.command, **args, "id");
         if (!id) return std::move(id).take_error();
         Json reply = platform::arg_any(**args, "answer");
         auto missing = platform::arg_opt_bool(c.call.command, **args, "missing");
         if (!missing) return std::move(missing).take_error();
         return json_answer(
             obx_control_reply(c.caller->label(), control, *id, std::move(reply), *missing));
       }},
      {"obx_cloud_request", true, false,
       [](CommandContext& c) -> Result<Answer> {
         auto& account = c.app.managed_state<Account>();
         // The whole call is handed over, headers and body included, rather than arguments read by
         // page_args.
         auto frame =
             platform::run_blocking([&] { return obx_cloud_request(account, c.app, c.call); });
         if (!frame) return std::move(frame).take_error();
         return Answer(std::move(*frame));
       }},
      {"obx_account_status", true, false,
       [](CommandContext& c) -> Result<Answer> {
         auto& account = c.app.managed_state<Account>();
         // The status becomes the Answer directly, so this command has no error branch of its own.
         return Answer(platform::run_blocking([&] { return obx_account_status(c.app, account); }));
       }},
      {"obx_account_sign_in", true, false,
       [](CommandContext& c) -> Result<Answer> {
         auto& account = c.app.managed_state<Account>();
         return json_answer(
             platform::run_blocking([&] { return obx_account_sign_in(c.app, account); }));
       }},
      {"obx_account_cancel", true, false,
       [](CommandContext& c) -> Result<Answer> {
         auto& account = c.app.managed_state<Account>();
         return Answer(platform::run_blocking([&] { return obx_account_cancel(c.app, account); }));
       }},
      {"obx_account_sign_out", true, false,
       [](CommandContext& c) -> Result<Answer> {
         auto& account = c.app.managed_state<Account>();
         return Answer(
             platform::run_blocking([&] { return obx_account_sign_out(c.app, account); }));
       }},
      {"obx_account_open_device", true, false,
       [](CommandContext& c) -> Result<Answer> {
         auto& account = c.app.managed_state<Account>();
         return json_answer(
             platform::run_blocking([&] { return obx_account_open_device(account); }));
       }},
      {"obx_account_window", false, false,
       [](CommandContext& c) -> Result<Answer> { return json_answer(obx_account_window(c.app)); }},
      {"obx_updates_status", false, false,
       [](CommandContext& c) -> Result<Answer> {
         return Answer(obx_updates_status(c.app.managed_state<Updates>()));
       }},
      {"obx_updates_set_auto", false, false,
       [](CommandContext& c) -> Result<Answer> {
         auto& updates = c.app.managed_state<Updates>();
         auto args = page_args(c);
         if (!args) return std::move(args).take_error();
         auto on = platform::arg_bool(c.call.command, **args, "on");
         if (!on) return std::move(on).take_error();
         return Answer(obx_updates_set_auto(updates, *on));
       }},
      {"obx_updates_check", true, false,
       [](CommandContext& c) { return json_answer(obx_updates_check(c.app)); }},
      {"obx_set_fullscreen", false, true,
       [](CommandContext& c) -> Result<Answer> {
         auto args = page_args(c);
         if (!args) return std::move(args).take_error();
         auto on = platform::arg_bool(c.call.command, **args, "on");
         if (!on) return std::move(on).take_error();
         // Once the mode is set, the command always answers an empty Json.
         obx_set_fullscreen(*c.caller, *on);
         return Answer(Json());
       }},
  };
  return commands;
}

// Linear scan of the table. An unknown name gives nullptr, which dispatch_command reports as an
// unknown command and is_async_command treats as not async.
const Command* find_command(std::string_view name) {
  for (const auto& c : table())
    if (c.name == name) return &c;
  return nullptr;
}

// The variant has exactly two alternatives, so anything that is not Json is taken as a Body.
void answer(const platform::Reply& reply, Result<Answer> result) {
  if (!result) {
    reply.error(result.error());
    return;
  }
  if (auto* j = std::get_if<Json>(&*result)) {
    reply.json(std::move(*j));
  } else {
    reply.bytes(std::move(std::get<platform::Body>(*result)));
  }
}

}  // namespace

// The views refer to the string literals of the static table, so they stay valid for the life of
// the program.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  for (const auto& c : table()) out.push_back(c.name);
  return out;
}

bool is_async_command(std::string_view name) {
  const Command* c = find_command(name);
  return c && c->async;
}

// "shell" is the shell's own package version and "version" the app's version from shell.json.
// "platform" is fixed to "linux", and "windowId" echoes the caller's label.
Json obx_info(platform::App& app, const std::string& caller_label) {
  const auto& config = app.managed_state<ShellConfig>();
  Json j = Json::object();
  j["app"] = config.app;
  j["name"] = config.name;
  j["platform"] = "linux";
  j["shell"] = app.config().package.version.text();
  j["suite"] = config.suite;
  j["version"] = config.version;
  j["windowId"] = caller_label;
  return j;
}

// An unknown name is answered at once on the dispatching thread, and nothing is spawned for it.
void dispatch_command(platform::PageCall call, platform::Reply reply) {
  const Command* command = find_command(call.command);
  if (!command) {
    reply.error(platform::unknown_command_text(call.command));
    return;
  }
  platform::App& app = platform::App::get();
  // Shared by both paths. The arguments are read before the caller is looked up, so a bad argument
  // is reported even when the window has gone. command points into the static table, so capturing
  // the pointer stays valid on the task.
  auto run = [command, &app](platform::PageCall& call, const platform::Reply& reply) {
    // Read here, on the task for async commands: a large argument must not stall the windows.
    if (auto read = platform::read_call_args(call); !read) {
      reply.error(read.error());
      return;
    }
    // caller stays empty unless the entry asks for it.
    CommandContext ctx{app, call, std::nullopt};
    if (command->needs_caller) {
      // A window closed between the call and this lookup gives none, and the call then fails with
      // the no-window text.
      ctx.caller = app.find_window(call.window_label);
      if (!ctx.caller) {
        reply.error(platform::no_window_text(call.command));
        return;
      }
    }
    answer(reply, command->body(ctx));
  };
  // A sync command runs on the dispatching thread, and its reply is sent before dispatch_command
  // returns.
  if (!command->async) {
    run(call, reply);
    return;
  }
  // A throw out of the page's call (here, when no task can start) is answered by the transport.
  platform::spawn_async([run, call = std::move(call), reply]() mutable {
    // Every task answers its call: a failure inside the body, even a thrown one, is its error.
    try {
      run(call, reply);
    } catch (const std::exception& e) {
      // For example, obx_read_file throwing std::runtime_error("x") is answered as "command
      // obx_read_file failed: x".
      reply.error("command " + call.command + " failed: " + e.what());
    } catch (...) {
      // An exception of a type not derived from std::exception carries no message, so only the
      // command name is reported.
      reply.error("command " + call.command + " failed");
    }
  });
}

}  // namespace obx
