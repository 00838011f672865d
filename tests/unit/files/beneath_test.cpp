#include "files/beneath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "files/grants.h"
#include "temp_dir.h"

namespace obx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

const std::string kRefusal =
    "not_allowed: the app can reach only files you opened or saved, or folders you chose";

// A granted folder with links that stay inside it and links that lead out, beside a folder
// that was never granted.
class BeneathFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(granted() + "/sub");
    fs::create_directories(outside());
    write_text(granted() + "/file.txt", "in");
    write_text(granted() + "/sub/inner.txt", "in too");
    write_text(outside() + "/secret.txt", "out");
    link("sub/inner.txt", "within");
    link("../file.txt", "sub/back");
    link(granted() + "/file.txt", "self_absolute");
    link(outside(), "outside");
    link("/etc", "etc");
    link("/proc/self/environ", "environ");
    link("../outside", "up");
    link("../granted/file.txt", "up_and_back");
    link("../../outside/secret.txt", "sub/up_twice");
    link("loop", "loop");
    link("/nonexistent-obx/x", "dangling_out");
    link("sub/missing.txt", "dangling_in");
  }

  std::string granted() const { return root_.str("granted"); }
  std::string outside() const { return root_.str("outside"); }
  void link(const std::string& target, const std::string& name) {
    fs::create_symlink(target, granted() + "/" + name);
  }

  TempDir root_;
};

struct Case {
  const char* rel;
  Reach reach;
  bool inside;
};

const Case kCases[] = {
    {"", Reach::kPath, true},
    {"file.txt", Reach::kPath, true},
    {"sub/inner.txt", Reach::kPath, true},
    {"sub/./inner.txt", Reach::kPath, true},
    {"sub//inner.txt", Reach::kPath, true},
    {"within", Reach::kPath, true},
    {"sub/back", Reach::kPath, true},
    {"missing.txt", Reach::kPath, true},
    {"sub/missing/deeper.txt", Reach::kPath, true},
    {"dangling_in", Reach::kPath, true},
    {"outside", Reach::kPath, false},
    {"outside/secret.txt", Reach::kPath, false},
    {"outside/missing.txt", Reach::kPath, false},
    {"etc/hostname", Reach::kPath, false},
    {"etc", Reach::kPath, false},
    {"environ", Reach::kPath, false},
    {"up/secret.txt", Reach::kPath, false},
    {"sub/up_twice", Reach::kPath, false},
    {"loop", Reach::kPath, false},
    {"self_absolute", Reach::kPath, true},
    {"up_and_back", Reach::kPath, true},
    {"dangling_out", Reach::kPath, true},
    // A write replaces a link at the path itself, so only its folder must stay inside.
    {"outside", Reach::kParent, true},
    {"environ", Reach::kParent, true},
    {"sub/up_twice", Reach::kParent, true},
    {"new.txt", Reach::kParent, true},
    {"sub/new.txt", Reach::kParent, true},
    {"missing/new.txt", Reach::kParent, true},
    {"outside/new.txt", Reach::kParent, false},
    {"etc/passwd", Reach::kParent, false},
    {"up/new.txt", Reach::kParent, false},
    {"outside/", Reach::kParent, true},
};

TEST_F(BeneathFixture, LinksOutOfTheFolderAreRefusedByBothChecks) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.rel) + (c.reach == Reach::kParent ? " (folder only)" : ""));
    EXPECT_EQ(resolves_beneath(granted(), c.rel, c.reach), c.inside);
    EXPECT_EQ(resolves_beneath_by_realpath(granted(), c.rel, c.reach), c.inside);
  }
}

TEST_F(BeneathFixture, TheGrantedFolderMayItselfBeALink) {
  fs::create_symlink(granted(), root_.str("chosen"));
  EXPECT_TRUE(resolves_beneath(root_.str("chosen"), "sub/back", Reach::kPath));
  EXPECT_FALSE(resolves_beneath(root_.str("chosen"), "up/secret.txt", Reach::kPath));
  EXPECT_TRUE(resolves_beneath_by_realpath(root_.str("chosen"), "sub/back", Reach::kPath));
  EXPECT_FALSE(resolves_beneath_by_realpath(root_.str("chosen"), "up/secret.txt", Reach::kPath));
}

TEST_F(BeneathFixture, RequireAllowedRefusesWhatAFolderGrantReachesOnlyThroughALinkOut) {
  Grants grants;
  grant_folder(grants, granted());
  struct Check {
    std::string path;
    Reach reach;
    bool allowed;
  };
  const Check checks[] = {
      {granted() + "/within", Reach::kPath, true},
      {granted() + "/sub/", Reach::kPath, true},
      {granted() + "/outside/secret.txt", Reach::kPath, false},
      {granted() + "/etc/hostname", Reach::kPath, false},
      {granted() + "/environ", Reach::kPath, false},
      {granted() + "/environ", Reach::kParent, true},
      {granted() + "/outside/new.txt", Reach::kParent, false},
      {granted() + "/sub/../outside/secret.txt", Reach::kPath, false},
      {granted() + "/sub/../file.txt", Reach::kPath, false},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.path);
    auto got = require_allowed(grants, c.path, c.reach);
    EXPECT_EQ(static_cast<bool>(got), c.allowed);
    if (got) {
      EXPECT_EQ(*got, c.path);
    } else {
      EXPECT_EQ(got.error(), kRefusal);
    }
  }
}

TEST_F(BeneathFixture, AnyFolderGrantThatHoldsTheLinkAndItsTargetAllowsIt) {
  Grants grants;
  grant_folder(grants, granted() + "/sub");
  const std::string back = granted() + "/sub/back";  // leads to the folder above
  EXPECT_FALSE(require_allowed(grants, back));
  grant_folder(grants, granted());
  EXPECT_TRUE(require_allowed(grants, back));
}

TEST_F(BeneathFixture, AFileGrantedOnItsOwnKeepsFollowingItsLink) {
  Grants grants;
  grant_folder(grants, granted());
  const std::string link = granted() + "/outside/secret.txt";
  EXPECT_FALSE(require_allowed(grants, link));
  grant_file(grants, link);
  auto got = require_allowed(grants, link);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, link);
}

}  // namespace
}  // namespace obx
