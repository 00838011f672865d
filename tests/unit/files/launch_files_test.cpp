/*
 * These tests check how files named at launch reach the page. launch_paths_from_args keeps
 * arguments that name existing regular files. deliver_open_paths grants each path and queues it in
 * Launch until the main window takes the queue through obx_launch_files. After that, each delivery
 * runs open_hook_script through RunInMain. obx_launch_files also hands other windows the paths
 * waiting for their label in Suite's pending map, once each.
 */
#include "files/launch_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "temp_dir.h"

namespace obx {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(LaunchPathsFromArgs, KeepsExistingRegularFilesAsNamed) {
  TempDir tmp;
  const auto other = tmp.path() / "other";
  const auto cwd = tmp.path() / "home";
  std::filesystem::create_directories(other);
  std::filesystem::create_directories(cwd / "rel");
  std::filesystem::create_directories(cwd / "folder");
  write_text(other / "a.pdf", "a");
  write_text(cwd / "rel" / "b.pdf", "b");
  write_text(cwd / "c.pdf", "c");
  std::filesystem::create_symlink(cwd / "c.pdf", cwd / "link.pdf");
  std::filesystem::create_symlink(cwd / "gone.pdf", cwd / "dangling.pdf");

  // Options such as "-x", "-" and "--flag=" are dropped. So are a missing name, an empty one, a
  // folder, a dangling link and "rel/../c.pdf". A link to a regular file is kept under the link's
  // own name. Relative names are joined to cwd without normalising, so "./c.pdf" gives cwd +
  // "/./c.pdf".
  const std::vector<std::string> args{
      "-x",
      (other / "a.pdf").string(),
      "missing.pdf",
      "rel/b.pdf",
      "",
      "folder",
      "link.pdf",
      "dangling.pdf",
      "./c.pdf",
      "rel/../c.pdf",
      "-",
      "--flag=" + (cwd / "c.pdf").string(),
  };
  const std::vector<std::filesystem::path> expected{
      other / "a.pdf",
      cwd / "rel/b.pdf",
      cwd / "link.pdf",
      cwd.string() + "/./c.pdf",
  };
  EXPECT_EQ(launch_paths_from_args(args, cwd), expected);
}

TEST(LaunchPathsFromArgs, RelativeArgumentsWithoutACurrentFolderAreDropped) {
  TempDir tmp;
  write_text(tmp.path() / "here.pdf", "x");
  // Even when the process happens to sit where the relative name exists.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  // An empty cwd drops relative names even when the process's own folder holds the file. The old
  // folder is restored before asserting.
  auto got = launch_paths_from_args({"here.pdf", tmp.str("here.pdf")}, {});
  std::filesystem::current_path(old);
  EXPECT_EQ(got, std::vector<std::filesystem::path>{tmp.path() / "here.pdf"});
}

TEST(OpenHookScript, CallsTheHookOnlyWhenThePageInstalledIt) {
  EXPECT_EQ(
      open_hook_script({"/a", "/b\"c", "/caf\xc3\xa9"}),
      "window.__obxDesktopOpen&&window.__obxDesktopOpen([\"/a\",\"/b\\\"c\",\"/caf\xc3\xa9\"])");
  EXPECT_EQ(open_hook_script({}), "window.__obxDesktopOpen&&window.__obxDesktopOpen([])");
}

struct Delivery {
  Launch launch;
  Grants grants;
  // run records scripts instead of running them, and take aborts on an error because every label
  // used here should succeed.
  Suite suite{"/site", std::nullopt, true};
  std::vector<std::string> scripts;
  RunInMain run = [this](const std::string& s) { scripts.push_back(s); };

  void deliver(const std::vector<std::filesystem::path>& paths) {
    deliver_open_paths(launch, grants, paths, run);
  }
  std::string take(const std::string& label) {
    auto r = obx_launch_files(label, launch, suite);
    if (!r) std::abort();
    return r->dump();
  }
};

TEST(DeliverOpenPaths, QueuesUntilMainAsksThenUsesTheHook) {
  Delivery d;
  d.deliver({"/tmp/a.pdf", "/home/p/rel/b.pdf"});
  d.deliver({"/second/x\xff.obxsheets"});
  d.deliver({});
  // Before main asks, paths are granted and queued and no script runs. An empty delivery adds
  // nothing.
  EXPECT_TRUE(d.scripts.empty());
  EXPECT_TRUE(grants_allow(d.grants, "/tmp/a.pdf"));
  EXPECT_TRUE(grants_allow(d.grants, "/home/p/rel/b.pdf"));
  EXPECT_TRUE(grants_allow(d.grants, "/second/other.txt"));  // the sheet set's folder

  // The invalid byte appears as U+FFFD in the answer. A second take finds the queue already empty.
  EXPECT_EQ(d.take("main"),
            "[\"/tmp/a.pdf\",\"/home/p/rel/b.pdf\",\"/second/x\xEF\xBF\xBD.obxsheets\"]");
  EXPECT_EQ(d.take("main"), "[]");

  d.deliver({"/later/c.pdf"});
  ASSERT_EQ(d.scripts.size(), 1u);
  EXPECT_EQ(d.scripts[0], R"(window.__obxDesktopOpen&&window.__obxDesktopOpen(["/later/c.pdf"]))");
  EXPECT_TRUE(grants_allow(d.grants, "/later/c.pdf"));
  // Once ready, nothing waits in the queue any more, also after a reload of the page.
  EXPECT_EQ(d.take("main"), "[]");
  d.deliver({});
  EXPECT_EQ(d.scripts.size(), 1u);
}

TEST(ObxLaunchFiles, OtherWindowsTakeTheirOwnPathsOnce) {
  Delivery d;
  // Pending paths are keyed by window label. Labels with no entry get "[]", and main gets only the
  // launch queue.
  d.suite.pending["app-notes-1"] = {"/n/one.txt", "/n/two.txt"};
  d.suite.pending["app-notes-2"] = {"/n/three.txt"};
  d.deliver({"/q/main-only.pdf"});
  struct Case {
    std::string label;
    std::string json;
  };
  const Case steps[] = {
      {"app-notes-1", R"(["/n/one.txt","/n/two.txt"])"},
      {"app-notes-1", "[]"},
      {"popup-1", "[]"},
      {"account", "[]"},
      {"app-other-1", "[]"},
      {"app-notes-2", R"(["/n/three.txt"])"},
      {"main", R"(["/q/main-only.pdf"])"},
  };
  for (const Case& s : steps) EXPECT_EQ(d.take(s.label), s.json) << s.label;
  EXPECT_TRUE(d.suite.pending.empty());
}

TEST(DeliverOpenPaths, APathArrivingWhileMainTakesTheQueueIsNeverStranded) {
  // Another thread delivers 40 paths while main takes the queue. Each path must appear exactly
  // once, either in the answer or in a script, and the queue must end empty. Fifty rounds vary how
  // the two threads interleave.
  for (int round = 0; round < 50; ++round) {
    Delivery d;
    std::mutex scripts_mutex;
    std::vector<std::string> scripts;
    RunInMain run = [&](const std::string& s) {
      std::lock_guard lock(scripts_mutex);
      scripts.push_back(s);
    };
    constexpr int kPaths = 40;
    std::thread second_launches([&] {
      for (int i = 0; i < kPaths; ++i)
        deliver_open_paths(d.launch, d.grants, {"/p/" + std::to_string(i)}, run);
    });
    auto answer = obx_launch_files("main", d.launch, d.suite);
    second_launches.join();
    ASSERT_TRUE(answer);

    std::multiset<std::string> seen;
    for (const auto& p : *answer) seen.insert(p.get<std::string>());
    for (const std::string& s : scripts) {
      const std::string prefix = "window.__obxDesktopOpen&&window.__obxDesktopOpen(";
      ASSERT_EQ(s.rfind(prefix, 0), 0u);
      // This strips the prefix and the closing parenthesis to leave the JSON array of paths.
      auto paths = platform::Json::parse(s.substr(prefix.size(), s.size() - prefix.size() - 1));
      for (const auto& p : paths) seen.insert(p.get<std::string>());
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kPaths)) << "round " << round;
    for (int i = 0; i < kPaths; ++i) EXPECT_EQ(seen.count("/p/" + std::to_string(i)), 1u);
    EXPECT_TRUE(d.launch.pending.empty());
  }
}

}  // namespace
}  // namespace obx
