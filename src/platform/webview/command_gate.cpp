#include "platform/webview/command_gate.h"

#include <algorithm>

#include "platform/base/ascii.h"

namespace platform {
namespace {

// '*' matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Backtracking match: star holds the last '*' seen and resume the text position it started at.
  // On a mismatch the star takes one more character and matching goes on after it. For "a*c"
  // against "abc": 'a' matches, '*' sets star=1 and resume=1, 'c' fails on 'b', so p=2 and t=2,
  // then 'c' matches and the result is true.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_match(p, text); });
}

bool covers(const GrantEntry& entry, const CommandCall& call, bool local,
            const std::string& origin) {
  if (entry.command != call.command) return false;
  bool origin_ok = std::any_of(entry.origins.begin(), entry.origins.end(), [&](const auto& o) {
    // A local call matches only the literal "local"; a remote origin never matches an entry
    // written "local", even as a pattern.
    return local ? o == "local" : o != "local" && glob_match(o, origin);
  });
  // One matching label, either the window's or the webview's, is enough.
  return origin_ok && (any_match(entry.window_labels, call.window_label) ||
                       any_match(entry.webview_labels, call.webview_label));
}

}  // namespace

bool is_component_command(std::string_view command) {
  return command.starts_with("plugin:");
}

std::string command_refused_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Result<void> command_gate(const CommandCall& call, const std::vector<std::string>& local_schemes,
                          const Permissions& permissions) {
  std::string scheme = ascii_lowercase(call.origin_scheme);
  bool local = std::find(local_schemes.begin(), local_schemes.end(), scheme) != local_schemes.end();
  // Listing its own commands puts every command of a local page under the table too.
  bool needs_grant =
      !local || is_component_command(call.command) || permissions.own_commands_listed;
  if (!needs_grant) return {};

  // Only the scheme is lowercased; the host is compared as given.
  std::string origin = scheme + "://" + std::string(call.origin_host);
  auto covered = [&](const std::vector<GrantEntry>& entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const GrantEntry& e) { return covers(e, call, local, origin); });
  };
  // A denied entry wins over any allowed one for the same call.
  if (covered(permissions.allowed) && !covered(permissions.denied)) return {};
  return fail(command_refused_text(call.command));
}

}  // namespace platform
