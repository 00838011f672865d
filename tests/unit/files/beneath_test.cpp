/*
 * Checks open_beneath and open_beneath_by_steps, two walks that open a path relative to a folder
 * descriptor and refuse it when any link on the way leads out of that folder. The fixture builds a
 * granted folder full of relative, absolute, looping and dangling links, next to a folder that was
 * never granted. The kCases table runs through both walks, which must agree on the outcome and,
 * when both open, on the inode. Later checks lift the same rule to `require_allowed` over
 * `Grants`, where folder grants, file grants and renewing a sheet-set file together decide what an
 * absolute path may reach.
 */
#include "files/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// The exact error text `require_allowed` gives for any refusal.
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
    // A relative target resolves from the folder holding the link. For example, "sub/up_twice" →
    // "../../outside/secret.txt" resolves from granted/sub to root/outside/secret.txt, which is
    // outside.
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
    link(granted() + "/sub", "sub_absolute");
  }

  std::string granted() const { return root_.str("granted"); }
  std::string outside() const { return root_.str("outside"); }
  // Places the link inside the granted folder. The target is stored exactly as given, relative or
  // absolute.
  void link(const std::string& target, const std::string& name) {
    fs::create_symlink(target, granted() + "/" + name);
  }

  TempDir root_;
};

enum class Outcome { kOpened, kRefused, kMissing, kNotFolder };

// `rel` is relative to the granted folder. With `Reach::kParent`, only the folder that holds the
// final name is walked.
struct Case {
  const char* rel;
  Reach reach;
  Outcome outcome;
};

constexpr auto kOpened = Outcome::kOpened;
constexpr auto kRefused = Outcome::kRefused;
constexpr auto kMissing = Outcome::kMissing;

// Notable rows: "" opens the granted folder itself. A trailing slash after a file gives ENOTDIR.
// "outside/missing.txt" and "dangling_out" are refused rather than missing, because the link
// leaves before the missing name matters. "loop" is refused rather than failing with a loop error.
// "within/../file.txt" gives ENOTDIR because "within" lands on a file. "../granted/file.txt" steps
// up and back in, and opens. The kParent rows walk only what parent_of leaves; for example
// "outside/" leaves "", the granted folder.
const Case kCases[] = {
    {"", Reach::kPath, kOpened},
    {"file.txt", Reach::kPath, kOpened},
    {"sub/inner.txt", Reach::kPath, kOpened},
    {"sub/./inner.txt", Reach::kPath, kOpened},
    {"sub//inner.txt", Reach::kPath, kOpened},
    {"within", Reach::kPath, kOpened},
    {"sub/back", Reach::kPath, kOpened},
    {"missing.txt", Reach::kPath, kMissing},
    {"sub/missing/deeper.txt", Reach::kPath, kMissing},
    {"dangling_in", Reach::kPath, kMissing},
    {"file.txt/x", Reach::kPath, Outcome::kNotFolder},
    {"file.txt/", Reach::kPath, Outcome::kNotFolder},
    {"outside", Reach::kPath, kRefused},
    {"outside/secret.txt", Reach::kPath, kRefused},
    {"outside/missing.txt", Reach::kPath, kRefused},
    {"etc/hostname", Reach::kPath, kRefused},
    {"etc", Reach::kPath, kRefused},
    {"environ", Reach::kPath, kRefused},
    {"up/secret.txt", Reach::kPath, kRefused},
    {"sub/up_twice", Reach::kPath, kRefused},
    {"loop", Reach::kPath, kRefused},
    {"self_absolute", Reach::kPath, kOpened},
    {"up_and_back", Reach::kPath, kOpened},
    {"sub_absolute/inner.txt", Reach::kPath, kOpened},
    {"sub_absolute/../file.txt", Reach::kPath, kOpened},
    // A link out to a name that is not there still leaves the folder.
    {"dangling_out", Reach::kPath, kRefused},
    // The walk's own ".." (the page's paths never hold one) goes back the way it came.
    {"sub/../file.txt", Reach::kPath, kOpened},
    {"within/../file.txt", Reach::kPath, Outcome::kNotFolder},
    {"../outside/secret.txt", Reach::kPath, kRefused},
    {"../granted/file.txt", Reach::kPath, kOpened},
    // A write replaces a link at the path itself, so only its folder must stay inside.
    {"outside", Reach::kParent, kOpened},
    {"environ", Reach::kParent, kOpened},
    {"sub/up_twice", Reach::kParent, kOpened},
    {"new.txt", Reach::kParent, kOpened},
    {"sub/new.txt", Reach::kParent, kOpened},
    {"missing/new.txt", Reach::kParent, kMissing},
    {"outside/new.txt", Reach::kParent, kRefused},
    {"etc/passwd", Reach::kParent, kRefused},
    {"up/new.txt", Reach::kParent, kRefused},
    {"outside/", Reach::kParent, kOpened},
};

// The folder that holds the final name of `rel`, as a write opens it.
std::string parent_of(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  // Trailing slashes are already stripped, so "outside/" gives "" and "missing/new.txt" gives
  // "missing".
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

Outcome outcome_of(const Walk& w) {
  // An open descriptor wins, then refusal, then errno. Any other errno fails the test and counts
  // as a refusal.
  if (w.fd) return kOpened;
  if (w.refused) return kRefused;
  if (w.errnum == ENOENT) return kMissing;
  if (w.errnum == ENOTDIR) return Outcome::kNotFolder;
  ADD_FAILURE() << "unexpected error " << w.errnum;
  return kRefused;
}

std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST_F(BeneathFixture, LinksOutOfTheFolderAreRefusedByBothWalks) {
  platform::UniqueFd root(::open(granted().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.rel) + (c.reach == Reach::kParent ? " (folder only)" : ""));
    const std::string rel = c.reach == Reach::kParent ? parent_of(c.rel) : c.rel;
    // A parent is opened as an O_PATH folder, the way a write opens it; a full path is opened for
    // reading.
    const int flags = c.reach == Reach::kParent ? O_PATH | O_DIRECTORY : O_RDONLY;
    Walk fast = open_beneath(root.get(), rel, flags);
    Walk steps = open_beneath_by_steps(root.get(), rel, flags);
    EXPECT_EQ(outcome_of(fast), c.outcome);
    EXPECT_EQ(outcome_of(steps), c.outcome);
    // Both opened the same file or folder.
    struct stat a, b;
    // Inodes are compared only when both walks opened and both fstat calls succeeded.
    if (fast.fd && steps.fd && ::fstat(fast.fd.get(), &a) == 0 &&
        ::fstat(steps.fd.get(), &b) == 0) {
      EXPECT_EQ(a.st_ino, b.st_ino);
    }
  }
}

TEST_F(BeneathFixture, AWalkOpensWhatItsLinksLeadToWithTheFlagsAsked) {
  platform::UniqueFd root(::open(granted().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (auto walk : {open_beneath, open_beneath_by_steps}) {
    const std::pair<const char*, const char*> links[] = {{"within", "in too"},
                                                         {"self_absolute", "in"},
                                                         {"up_and_back", "in"},
                                                         {"sub_absolute/inner.txt", "in too"}};
    for (const auto& [rel, content] : links) {
      SCOPED_TRACE(rel);
      // Each link must land on the file it names, which the content proves.
      Walk w = walk(root.get(), rel, O_RDONLY);
      ASSERT_TRUE(w.fd);
      EXPECT_EQ(read_fd(w.fd.get()), content);
      // The descriptor is close-on-exec even though the flags passed did not ask for it.
      EXPECT_EQ(::fcntl(w.fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    // A folder asked for as a file, and a file asked for as a folder.
    Walk folder = walk(root.get(), "sub", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder.fd);
    // A file asked for as a folder is an ordinary ENOTDIR, not a refusal.
    Walk file = walk(root.get(), "within", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(file.errnum, ENOTDIR);
    EXPECT_FALSE(file.refused);
    // With O_PATH the walk still follows the final link, so fstat sees the regular file it leads
    // to.
    Walk status = walk(root.get(), "within", O_PATH);
    struct stat st;
    ASSERT_TRUE(status.fd);
    ASSERT_EQ(::fstat(status.fd.get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

TEST_F(BeneathFixture, TheGrantedFolderMayItselfBeALink) {
  // The root descriptor is opened through the link "chosen", so the walks must judge against the
  // folder it leads to.
  fs::create_symlink(granted(), root_.str("chosen"));
  // An absolute link that names a place inside through the chosen link.
  link(root_.str("chosen") + "/file.txt", "through_chosen");
  platform::UniqueFd root(::open(root_.str("chosen").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  for (auto walk : {open_beneath, open_beneath_by_steps}) {
    EXPECT_TRUE(walk(root.get(), "sub/back", O_RDONLY).fd);
    // An absolute target spelled through the chosen link is opened, because it names a place
    // inside the folder.
    EXPECT_TRUE(walk(root.get(), "through_chosen", O_RDONLY).fd);
    EXPECT_TRUE(walk(root.get(), "up/secret.txt", O_RDONLY).refused);
  }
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
  // Granting only "sub" does not cover "back", because it leads to the folder above. Adding a
  // grant that holds both the link and its target allows it.
  EXPECT_FALSE(require_allowed(grants, back));
  grant_folder(grants, granted());
  EXPECT_TRUE(require_allowed(grants, back));
}

TEST_F(BeneathFixture, AFileGrantedOnItsOwnKeepsFollowingItsLink) {
  Grants grants;
  grant_folder(grants, granted());
  const std::string link = granted() + "/outside/secret.txt";
  EXPECT_FALSE(require_allowed(grants, link));
  // A file grant allows this exact path even though the folder grant refuses what the link behind
  // it leads to.
  grant_file(grants, link);
  auto got = require_allowed(grants, link);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, link);
}

// Renewing a sheet set the person once opened behind a link out grants no folder through it.
TEST_F(BeneathFixture, ASheetSetsFolderBehindALinkOutIsNotGranted) {
  Grants grants;
  grant_folder(grants, granted());
  const std::string set = granted() + "/outside/x.obxsheets";
  grant_file(grants, set);
  // The set file is granted, but renewing it adds no folder, because its folder is reached only
  // through a link out.
  renew_opened_file(grants, set);
  EXPECT_EQ(grants.lists.dirs, std::vector<std::string>{granted()});
  EXPECT_FALSE(require_allowed(grants, granted() + "/outside/secret.txt"));
  // Inside the folder it is granted, as before.
  renew_opened_file(grants, granted() + "/sub/y.obxsheets");
  // Renewing a set file inside the grant adds its folder, placed ahead of the earlier grant.
  EXPECT_EQ(grants.lists.dirs, (std::vector<std::string>{granted() + "/sub", granted()}));
}

}  // namespace
}  // namespace obx
