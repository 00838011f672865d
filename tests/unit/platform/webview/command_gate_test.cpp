#include "platform/webview/command_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

const std::vector<std::string> kLocalSchemes = {"ombrix"};

struct Case {
  std::string command;
  std::string scheme;
  std::string host;
  std::string window;
  bool allowed;
};

// The build's own permissions: no grant entry, and the shell's commands are not listed.
TEST(CommandGate, LetsOnlyOwnCommandsOfLocalPagesThrough) {
  const Case cases[] = {
      {"obx_info", "ombrix", "localhost", "main", true},
      {"obx_info", "ombrix", "localhost", "account", true},
      {"obx_windows_open", "ombrix", "localhost", "popup-0", true},
      {"obx_read_file", "ombrix", "localhost", "app-tamsic-1", true},
      {"obx_info", "OMBRIX", "other-host", "main", true},
      // Unknown names of local pages go on to the dispatcher, which refuses them itself.
      {"no_such_command", "ombrix", "localhost", "main", true},
      {"obx_info", "http", "ombrix.localhost", "main", false},
      {"obx_info", "https", "ombrix.localhost", "main", false},
      {"obx_info", "https", "example.com", "main", false},
      {"obx_info", "data", "", "popup-3", false},
      {"obx_info", "about", "", "main", false},
      {"obx_info", "file", "", "main", false},
      {"obx_info", "blob", "", "main", false},
      {"obx_info", "", "", "main", false},
      {"plugin:dialog|message", "ombrix", "localhost", "main", false},
      {"plugin:opener|open_url", "ombrix", "localhost", "account", false},
      {"plugin:window|close", "https", "example.com", "main", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.scheme + "://" + c.host + " in " + c.window);
    auto r = command_gate({c.command, c.scheme, c.host, c.window, c.window}, kLocalSchemes,
                          Permissions{});
    EXPECT_EQ(r.ok(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(r.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

TEST(CommandGate, ListedOwnCommandsNeedAGrantToo) {
  Permissions p;
  p.own_commands_listed = true;
  auto r = command_gate({"obx_info", "ombrix", "localhost", "main", "main"}, kLocalSchemes, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command obx_info not allowed by ACL");
}

TEST(CommandGate, GrantTableAllowsWhatItCoversUnlessDenied) {
  Permissions p;
  p.allowed.push_back({"plugin:dialog|message", {"local"}, {"main", "app-*"}, {}});
  p.allowed.push_back({"obx_info", {"https://*.example.com"}, {}, {"popup-*"}});
  p.denied.push_back({"plugin:dialog|message", {"local"}, {"app-tamsic-*"}, {}});

  struct Grant {
    std::string command;
    std::string scheme;
    std::string host;
    std::string window;
    std::string webview;
    bool allowed;
  };
  const Grant cases[] = {
      {"plugin:dialog|message", "ombrix", "localhost", "main", "main", true},
      {"plugin:dialog|message", "ombrix", "localhost", "app-other-2", "app-other-2", true},
      {"plugin:dialog|message", "ombrix", "localhost", "app-tamsic-1", "app-tamsic-1", false},
      {"plugin:dialog|message", "ombrix", "localhost", "account", "account", false},
      {"plugin:dialog|message", "https", "example.com", "main", "main", false},
      {"plugin:dialog|ask", "ombrix", "localhost", "main", "main", false},
      {"obx_info", "https", "www.example.com", "x", "popup-1", true},
      {"obx_info", "https", "example.com", "x", "popup-1", false},
      {"obx_info", "http", "www.example.com", "x", "popup-1", false},
      {"obx_info", "https", "www.example.com", "popup-1", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.scheme + "://" + c.host + " in " + c.window + "/" +
                 c.webview);
    EXPECT_EQ(
        command_gate({c.command, c.scheme, c.host, c.window, c.webview}, kLocalSchemes, p).ok(),
        c.allowed);
  }
}

}  // namespace
}  // namespace platform
