/*
 * Tests the file commands an app reaches through request headers and grants: decoding the escaped
 * path header, case-insensitive header lookup, the read, write, stat and listing commands, and the
 * atomic write beneath the write command. Each command runs against a Grants set filled first with
 * grant_folder or grant_file, and every refused path must answer one fixed refusal text. The
 * atomic write is watched through AtomicWriteHooks: its callback sees the temporary file before
 * that file takes the target's place, and its nanoseconds field fixes the temporary name. Listing
 * order is checked through its sort and lower-casing, also under a live Turkish locale.
 */
#include "files/file_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "temp_dir.h"

namespace obx {
namespace {

using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The whole text every refused path must answer, whichever command refuses it; tests compare
// against it exactly.
const std::string kRefusal =
    "not_allowed: the app can reach only files you opened or saved, or folders you chose";

// Builds a descriptor-backed Body of the given bytes by writing them to a file in a temporary
// folder and copying from a read-only descriptor of that file. It aborts on failure because it
// runs inside case-table initializers, where an assertion cannot stop the test. dir goes out of
// scope on return, so the returned body is only used after this function has ended.
platform::Body descriptor_body(const std::string& bytes) {
  TempDir dir;
  write_text(dir.path() / "src", bytes);
  platform::UniqueFd fd(::open((dir.path() / "src").c_str(), O_RDONLY | O_CLOEXEC));
  auto body = platform::Body::copy_from_fd(fd.get(), bytes.size());
  if (!body) std::abort();
  return *body;
}

// Only % followed by two hex digits, in either case, is decoded; a truncated escape, a non-hex
// digit or a sign, a raw non-ASCII byte, newline and DEL each reject the header. Plus, tab, a
// plain slash and %00 pass. The decoded bytes must also be valid UTF-8, so %C3 alone or %FF is
// rejected even though the escape itself is well formed.
TEST(DecodePathHeader, AcceptsOnlyCleanEscapesOfUtf8) {
  struct Case {
    std::string value;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"%2Fa", "/a"},
      {"%2fhome%2Fp%2Fcaf%C3%A9.txt", "/home/p/caf\xc3\xa9.txt"},
      {"/plain/path", "/plain/path"},
      {"a+b", "a+b"},
      {"%2B", "+"},
      {"a\tb", "a\tb"},
      {"", ""},
      {"%00", std::string(1, '\0')},
      {"%2", std::nullopt},
      {"%", std::nullopt},
      {"a%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%+F", std::nullopt},
      {"%-1", std::nullopt},
      {"% F", std::nullopt},
      {"%%41", std::nullopt},
      {"%C3", std::nullopt},
      {"%FF", std::nullopt},
      {"%ED%A0%80", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\x7f", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_path_header(c.value), c.path) << c.value;
}

TEST(FindHeader, MatchesNamesIgnoringCase) {
  // Two entries match the name in different case; the first in list order wins, giving "%2Fa", and
  // a name that is absent gives nullopt.
  RequestHeaders headers{{"Content-Type", "x"}, {"X-Obx-Path", "%2Fa"}, {"x-obx-path", "%2Fb"}};
  EXPECT_EQ(find_header(headers, "x-obx-path"), "%2Fa");
  EXPECT_EQ(find_header(headers, "x-obx-method"), std::nullopt);
}

// The cases fix the order of checks. A missing or undecodable header answers "missing path" before
// the body is looked at. A good header with a JSON body (null here) answers "expected raw bytes".
// Only then is the path checked against the grants.
TEST(ObxWriteFile, ChecksHeaderThenBodyThenGrant) {
  TempDir dir;
  Grants grants;
  grant_folder(grants, dir.str());
  const std::string target = dir.str("out.txt");
  const std::string encoded = "%2F" + target.substr(1);  // enough: only the slash is escaped
  platform::Body raw = platform::Body::from_bytes("hello");
  struct Case {
    const char* what;
    RequestHeaders headers;
    const platform::Body* body;
    std::string error;
  };
  // The dot-dot path would end inside the granted folder (out.txt/../y), yet it is refused like an
  // ungranted path; an empty path is refused the same way.
  const Case cases[] = {
      {"no header, JSON body", {}, nullptr, "missing path"},
      {"bad escape, JSON body", {{"x-obx-path", "%zz"}}, nullptr, "missing path"},
      {"not UTF-8", {{"x-obx-path", "%FF"}}, &raw, "missing path"},
      {"good header, JSON body", {{"x-obx-path", encoded}}, nullptr, "expected raw bytes"},
      {"empty path", {{"x-obx-path", ""}}, &raw, kRefusal},
      {"not granted", {{"x-obx-path", "%2Fetc%2Fx"}}, &raw, kRefusal},
      {"dot dot", {{"x-obx-path", encoded + "%2F..%2Fy"}}, &raw, kRefusal},
  };
  for (const Case& c : cases) {
    auto got = obx_write_file(grants, c.body, c.headers);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
  // No case created anything in the folder, so every refusal came before any file was opened for
  // writing.
  EXPECT_TRUE(names_in(dir.path()).empty());

  // The header name in upper case still matches; success answers a JSON null, and the file holds
  // the body's bytes.
  auto ok = obx_write_file(grants, &raw, {{"X-OBX-PATH", encoded}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->is_null());
  EXPECT_EQ(read_text(target), "hello");
}

// Sets the umask to 022 for each test, so the mode a newly created file gets is fixed at 0644, and
// restores the previous umask afterwards.
class WriteFileAtomic : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(WriteFileAtomic, WritesEveryBodyKindAndLeavesNoTemporaryFile) {
  // The pattern changes from byte to byte, so a range copied to the wrong place or dropped would
  // change the content.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  // Large bodies are copied piece by piece.
  std::string pieces(2 * 8 * 1024 * 1024 + 4099, '\0');
  // The length is not a multiple of 8 MiB, so a copy in 8 MiB steps ends with a partial step of
  // 4099 bytes.
  for (size_t i = 0; i < pieces.size(); ++i) pieces[i] = static_cast<char>((i * 131 + 7) >> 5);
  struct Case {
    const char* what;
    platform::Body body;
    std::string expected;
  };
  const Case cases[] = {
      {"memory", platform::Body::from_bytes("new bytes"), "new bytes"},
      {"empty", platform::Body::from_bytes(""), ""},
      {"descriptor", descriptor_body(big), big},
      {"descriptor of several pieces", descriptor_body(pieces), pieces},
      {"empty descriptor", descriptor_body(""), ""},
  };
  for (const Case& c : cases) {
    const auto target = dir_.path() / "t.bin";
    // Each case starts from an existing 0600 file, so the mode check below shows carry-over rather
    // than the umask's 0644.
    write_text(target, "old content");
    ::chmod(target.c_str(), 0600);
    auto r = write_file_atomic(target.string(), c.body);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(read_text(target), c.expected) << c.what;
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"t.bin"}) << c.what;
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The replaced file's permissions carry over: a private file stays private.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
  }
}

// The new file takes the permission bits of the regular file it replaces, exactly and never
// more (no set-id bits); with nothing to replace, or a link at the path, mode 0666 under the
// umask.
TEST_F(WriteFileAtomic, TheNewFileKeepsThePermissionsOfTheFileItReplaces) {
  // other is the link's target in the last case; it must end with its content and mode unchanged,
  // showing the link was replaced and not written through.
  const auto other = dir_.path() / "other.txt";
  write_text(other, "untouched");
  ::chmod(other.c_str(), 0600);
  struct Case {
    const char* what;
    std::optional<mode_t> before;  // none: no file at the path; 0: a link to `other`
    mode_t after;
  };
  // With umask 022, the no-file and link cases expect 0666 & ~022 = 0644, while a replaced 0666
  // file keeps 0666 because carried-over bits are not masked. Set-id and sticky bits are dropped:
  // 06755 gives 0755 and 01644 gives 0644.
  const Case cases[] = {
      {"private", 0600, 0600},         {"group readable", 0640, 0640},
      {"executable", 0755, 0755},      {"more than the umask lets a new file have", 0666, 0666},
      {"read only", 0400, 0400},       {"set-id bits", 06755, 0755},
      {"sticky bit", 01644, 0644},     {"no file", std::nullopt, 0644},
      {"a link at the path", 0, 0644},
  };
  for (const Case& c : cases) {
    const auto target = dir_.path() / "t.txt";
    std::filesystem::remove(target);
    // A before of 0 marks the link case; nullopt leaves nothing at the path.
    if (c.before == mode_t{0}) {
      std::filesystem::create_symlink(other, target);
    } else if (c.before) {
      write_text(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), *c.before), 0);
    }
    mode_t seen_during_write = 0;
    // The hook runs while the temporary file exists and before it becomes the target, so matching
    // seen_during_write shows the final mode was already on the temporary file.
    AtomicWriteHooks hooks{[&](const std::filesystem::path& temp) -> std::optional<IoError> {
      struct stat st;
      if (::stat(temp.c_str(), &st) == 0) seen_during_write = st.st_mode & 07777;
      return std::nullopt;
    }};
    auto r = write_file_atomic(target.string(), platform::Body::from_bytes("new"), hooks);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    struct stat st;
    // lstat rather than stat, so a link still standing at the path would fail the S_ISREG check.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.after) << c.what;
    EXPECT_EQ(seen_during_write, c.after) << c.what;
    EXPECT_EQ(read_text(target), "new") << c.what;
  }
  struct stat st;
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_text(other), "untouched");
}

// Group bits are for the file's group: a file of another group keeps that group, or the new
// file gives that group's rights to nobody.
TEST_F(WriteFileAtomic, TheNewFileKeepsTheGroupItsBitsAreFor) {
  const auto target = dir_.path() / "shared.txt";
  write_text(target, "old");
  // A group the test user is unlikely to be in; giving the file that group needs privilege, and
  // without it the test skips.
  const gid_t other_group = ::getegid() + 4242;
  if (::chown(target.c_str(), static_cast<uid_t>(-1), other_group) != 0)
    GTEST_SKIP() << "cannot give a file another group here";
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(write_file_atomic(target.string(), platform::Body::from_bytes("new")));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, other_group);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_text(target), "new");

  // A writer outside that group cannot keep it: the group's bits go. Needs a user to become.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chmod(dir_.str().c_str(), 0777), 0);
  ASSERT_EQ(::chown(target.c_str(), 65534, other_group), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0664), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Exit status 2 marks a failed drop of privileges and 1 a failed write, so a non-zero status
    // below tells the two apart.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(write_file_atomic(target.string(), platform::Body::from_bytes("theirs")) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(read_text(target), "theirs");
}

TEST_F(WriteFileAtomic, UsesTheNamedTemporaryFileBesideTheTarget) {
  // The name is a dot, the target's name, ".obx-", the process id, a dash, the nanoseconds and
  // ".tmp", with no zero padding: 7 and 0 give ".a.obx-7-0.tmp".
  EXPECT_EQ(temp_file_name("report.pdf", 4242, 250000000), ".report.pdf.obx-4242-250000000.tmp");
  EXPECT_EQ(temp_file_name("a", 7, 0), ".a.obx-7-0.tmp");

  // The byte \xff is not UTF-8; the expected prefix carries the replacement sequence in its place,
  // so the temporary name is built from a converted name and not from the raw bytes.
  const auto target = dir_.path() / "report\xff.pdf";
  std::filesystem::path seen;
  std::string seen_content;
  AtomicWriteHooks hooks{[&](const std::filesystem::path& temp) -> std::optional<IoError> {
    seen = temp;
    seen_content = read_text(temp);
    return std::nullopt;
  }};
  ASSERT_TRUE(write_file_atomic(target.string(), platform::Body::from_bytes("abc"), hooks));
  EXPECT_EQ(seen.parent_path(), dir_.path());
  const std::string name = seen.filename().string();
  const std::string prefix = ".report\xEF\xBF\xBD.pdf.obx-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".tmp")) << name;
  // The nanoseconds come from the clock, so only their shape is checked: one to nine decimal
  // digits, with no leading zero unless the value is 0.
  const std::string nanos = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  EXPECT_TRUE(!nanos.empty() && nanos.size() <= 9 &&
              nanos.find_first_not_of("0123456789") == std::string::npos &&
              (nanos == "0" || nanos[0] != '0'))
      << name;
  EXPECT_EQ(seen_content, "abc");
  // After success the temporary path no longer exists, and its content is what the target now
  // holds.
  EXPECT_FALSE(std::filesystem::exists(seen));
  EXPECT_EQ(read_text(target), "abc");
}

TEST_F(WriteFileAtomic, AFaultAfterTheTemporaryFileKeepsTheTargetAndCleansUp) {
  const auto target = dir_.path() / "keep.txt";
  write_text(target, "old content");
  std::filesystem::path temp_seen;
  // Returning ENOSPC from the hook makes a fault after the temporary file was written; the write
  // must answer that error's text, keep the old content and remove its temporary file.
  AtomicWriteHooks hooks{[&](const std::filesystem::path& temp) -> std::optional<IoError> {
    temp_seen = temp;
    return os_error(ENOSPC);
  }};
  auto r = write_file_atomic(target.string(), descriptor_body("new content"), hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No space left on device (os error 28)");
  EXPECT_FALSE(temp_seen.empty());
  EXPECT_EQ(read_text(target), "old content");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"keep.txt"});
}

TEST_F(WriteFileAtomic, FailuresAnswerTheirTextsAndLeaveNothing) {
  std::filesystem::create_directory(dir_.path() / "sub");
  struct Case {
    std::string path;
    std::string error;
  };
  // A missing parent answers with the not_found prefix and a folder target with its OS error. "/"
  // has no folder, and a last component of "..", a trailing slash or a trailing dot has no file
  // name, so nothing is written beside the folder.
  const Case cases[] = {
      {dir_.str("missing/x.txt"), "not_found: No such file or directory (os error 2)"},
      {dir_.str("sub"), "Is a directory (os error 21)"},
      {"/", "no folder"},
      {dir_.str("sub/.."), "no file name"},
      // A folder's name with "/" or "/." after it: nothing is written beside the folder.
      {dir_.str("sub/"), "no file name"},
      {dir_.str("sub/."), "no file name"},
      {dir_.str("sub/./"), "no file name"},
  };
  for (const Case& c : cases) {
    auto r = write_file_atomic(c.path, platform::Body::from_bytes("x"));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  // The folder holds only sub, and sub stays empty, so no failure left a temporary file behind.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"sub"});
  EXPECT_TRUE(names_in(dir_.path() / "sub").empty());
}

TEST_F(WriteFileAtomic, AFileAtTheTemporaryNameIsNeitherUsedNorRemoved) {
  const auto target = dir_.path() / "t.txt";
  write_text(target, "old");
  // Fixing nanoseconds at 42 makes the temporary name equal to an existing file's name; the write
  // fails with the "File exists" text, and that file keeps its content and stays in place.
  const auto taken = dir_.path() / temp_file_name("t.txt", ::getpid(), 42);
  write_text(taken, "theirs");
  AtomicWriteHooks hooks;
  hooks.nanoseconds = 42;
  auto r = write_file_atomic(target.string(), platform::Body::from_bytes("new"), hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(read_text(taken), "theirs");
}

TEST_F(WriteFileAtomic, ASymbolicLinkIsReplacedNotFollowed) {
  const auto other = dir_.path() / "other.txt";
  const auto link = dir_.path() / "link.txt";
  write_text(other, "untouched");
  std::filesystem::create_symlink(other, link);
  // The link is replaced by a regular file holding the new bytes, and the file it pointed to is
  // left untouched.
  ASSERT_TRUE(write_file_atomic(link.string(), platform::Body::from_bytes("new")));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_text(link), "new");
  EXPECT_EQ(read_text(other), "untouched");
}

TEST(ObxReadFile, AnswersTheWholeFileOrItsErrorText) {
  TempDir dir;
  Grants grants;
  grant_folder(grants, dir.str());
  // 200000 bytes with a NUL at index 5: large enough to come back backed by a descriptor rather
  // than in memory, and read_all must return all of it past the NUL.
  std::string bytes(200000, 'x');
  bytes[5] = '\0';
  write_text(dir.path() / "f.bin", bytes);
  write_text(dir.path() / "empty", "");
  std::filesystem::create_directory(dir.path() / "sub");

  auto got = obx_read_file(grants, dir.str("f.bin"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->in_memory());
  EXPECT_EQ(got->size(), bytes.size());
  EXPECT_EQ(*got->read_all(), bytes);

  auto empty = obx_read_file(grants, dir.str("empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);

  struct Case {
    std::string path;
    std::string error;
  };
  // The last case would resolve to a granted file, yet a path through ".." is refused.
  const Case cases[] = {
      {dir.str("missing"), "not_found: No such file or directory (os error 2)"},
      {dir.str("sub"), "Is a directory (os error 21)"},
      {dir.str("f.bin/x"), "Not a directory (os error 20)"},
      {"/etc/hostname", kRefusal},
      {dir.str("sub/../f.bin"), kRefusal},
  };
  for (const Case& c : cases) {
    auto r = obx_read_file(grants, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
}

TEST(ObxReadFile, ReadsFilesWhoseSizeTheSystemDoesNotKnow) {
  Grants grants;
  // Files under /proc report a size of 0 from stat, so the read must go to end of file rather than
  // trust the reported size.
  grant_file(grants, "/proc/self/status");
  auto got = obx_read_file(grants, "/proc/self/status");
  ASSERT_TRUE(got) << got.error();
  EXPECT_NE(got->read_all()->find("Pid:"), std::string::npos);

  // sysfs reports a page's size for a few bytes of text.
  const std::string sys_file = "/sys/devices/system/cpu/online";
  struct stat st;
  // The sysfs check runs only where stat reports exactly 4096 for that file; elsewhere the test
  // ends after the /proc check.
  if (::stat(sys_file.c_str(), &st) != 0 || st.st_size != 4096) return;
  grant_file(grants, sys_file);
  auto short_file = obx_read_file(grants, sys_file);
  ASSERT_TRUE(short_file) << short_file.error();
  EXPECT_LT(short_file->size(), 4096u);
  EXPECT_EQ(short_file->read_all()->back(), '\n');
}

// Nanoseconds are cut to whole milliseconds before conversion: 1 s 999999 ns gives 1000.0, not
// 1001.0. Negative seconds, or nanoseconds outside 0 to 999999999, give nullopt. The value is
// rounded only once, to the nearest double, even past 64 bits: INT64_MAX seconds and 999999999 ns
// give INT64_MAX * 1000 + 999 as a double.
TEST(MtimeMillis, IsMillisecondsAsTheNearestDouble) {
  struct Case {
    int64_t seconds;
    int64_t nanoseconds;
    std::optional<double> millis;
  };
  const Case cases[] = {
      {0, 0, 0.0},
      {1, 999999, 1000.0},
      {1, 1000000, 1001.0},
      {1700000000, 123456789, 1700000000123.0},
      {0, 999999999, 999.0},
      // 2^53 + 1 milliseconds rounds to the even neighbour 2^53.
      {9007199254740, 993000000, 9007199254740992.0},
      // Past 64 bits in milliseconds.
      {INT64_MAX, 999999999, 9223372036854775807999.0},
      {-1, 0, std::nullopt},
      {-1, 500000000, std::nullopt},
      {0, 1000000000, std::nullopt},
      {0, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mtime_millis(c.seconds, c.nanoseconds), c.millis)
        << c.seconds << " s " << c.nanoseconds << " ns";
  }
}

TEST(ObxStat, AnswersSizeAndTimeOfRegularFilesOnly) {
  TempDir dir;
  Grants grants;
  grant_folder(grants, dir.str());
  struct Case {
    const char* name;
    int64_t seconds;
    long nanoseconds;
    std::string json;
  };
  const Case cases[] = {
      {"a", 1700000000, 123456789, R"({"size":5,"mtime":1700000000123.0})"},
      {"b", 0, 0, R"({"size":5,"mtime":0.0})"},
      {"c", 1, 500000, R"({"size":5,"mtime":1000.0})"},
      {"d", -86400, 0, R"({"size":5,"mtime":null})"},
  };
  for (const Case& c : cases) {
    const auto p = dir.path() / c.name;
    write_text(p, "12345");
    // utimensat sets both access and modification time to the case's values. Case d is one day
    // before the epoch, which mtime_millis cannot express, so mtime is null while size is still
    // answered.
    timespec times[2] = {{c.seconds, c.nanoseconds}, {c.seconds, c.nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    auto got = obx_stat(grants, p.string());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->dump(), c.json) << c.name;
  }

  std::filesystem::create_directory(dir.path() / "sub");
  std::filesystem::create_symlink(dir.path() / "a", dir.path() / "link");
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  // The link is followed to a's size and time. A folder, a dangling link and a missing path answer
  // null instead of an error, while an ungranted path is still refused.
  EXPECT_EQ(obx_stat(grants, dir.str("link"))->dump(), R"({"size":5,"mtime":1700000000123.0})");
  EXPECT_TRUE(obx_stat(grants, dir.str("sub"))->is_null());
  EXPECT_TRUE(obx_stat(grants, dir.str("dangling"))->is_null());
  EXPECT_TRUE(obx_stat(grants, dir.str("missing"))->is_null());
  auto refused = obx_stat(grants, "/etc/hostname");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefusal);
}

TEST(ObxStat, DevicesAreNotRegularFiles) {
  Grants grants;
  grant_file(grants, "/dev/null");
  // /dev/null exists and is granted, but a device is not a regular file, so stat answers null
  // rather than a size.
  auto got = obx_stat(grants, "/dev/null");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_null());
}

// Folders come before files; within each group, names are compared by the bytes of their
// lower-cased form. The sort is stable, so names equal after lower-casing keep their input order,
// and comparing bytes puts a name with a multi-byte first character after "z".
TEST(SortListingEntries, PutsFoldersFirstThenLowerCasedNames) {
  using E = ListingEntry;
  struct Case {
    const char* what;
    std::vector<E> in;
    std::vector<E> out;
  };
  const Case cases[] = {
      {"folders first even when they sort later",
       {{"a.txt", false}, {"z", true}, {"B", false}, {"M", true}},
       {{"M", true}, {"z", true}, {"a.txt", false}, {"B", false}}},
      {"equal lower-cased names keep the listing's order",
       {{"b", false}, {"B", false}, {"a", false}},
       {{"a", false}, {"b", false}, {"B", false}}},
      {"and the other way round", {{"B", false}, {"b", false}}, {{"B", false}, {"b", false}}},
      {"a prefix comes first", {{"ab", false}, {"a", false}}, {{"a", false}, {"ab", false}}},
      {"bytes, not code points",
       {{"\xc3\xa9", false}, {"z", false}},
       {{"z", false}, {"\xc3\xa9", false}}},
      // Unicode lower-casing: É becomes é, which makes "é" a prefix of "éa".
      {"beyond ASCII",
       {{"\xc3\x89"
         "a",
         false},
        {"\xc3\xa9", false}},
       {{"\xc3\xa9", false},
        {"\xc3\x89"
         "a",
         false}}},
      // Full mapping: İ lower-cases to i + U+0307, which sorts after "ib".
      {"full mapping",
       {{"\xc4\xb0"
         "a",
         false},
        {"ib", false}},
       {{"ib", false},
        {"\xc4\xb0"
         "a",
         false}}},
      {"Turkish-sensitive pair", {{"j", false}, {"Ia", false}}, {{"Ia", false}, {"j", false}}},
  };
  for (const Case& c : cases) {
    std::vector<E> entries = c.in;
    sort_listing_entries(entries);
    EXPECT_EQ(entries, c.out) << c.what;
  }
}

TEST(LowercaseName, IsFullUnicodeLowerCasing) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Lower-casing uses full Unicode mapping and no locale: one character may become several, and
  // how sigma lower-cases depends on where it stands in the name.
  const Case cases[] = {
      {"ABC.TXT", "abc.txt"},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // Été
      {"\xc4\xb0", "i\xcc\x87"},                   // İ
      {"I", "i"},                                  // never dotless
      {"\xce\x91\xce\xa3", "\xce\xb1\xcf\x82"},    // ΑΣ: final sigma
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},    // ΣΑ
      {"\xce\xa3", "\xcf\x83"},                    // a lone Σ is not final
      {"\xd0\x96", "\xd0\xb6"},                    // Ж
      {"\xe2\x84\xaa", "k"},                       // KELVIN SIGN
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(lowercase_name(c.in), c.out) << c.in;
}

// Builds a Turkish locale when the system has none installed; GTEST_SKIP when that fails.
class TurkishLocale : public ::testing::Test {
 protected:
  // Saves the current locale name, then tries tr_TR.UTF-8. If it is not installed, localedef
  // compiles it into the temporary folder and LOCPATH points the C library there. The test is
  // skipped unless the locale now in force starts with "tr".
  void SetUp() override {
    old_ = setlocale(LC_ALL, nullptr);
    if (!setlocale(LC_ALL, "tr_TR.UTF-8")) {
      std::string cmd =
          "localedef -i tr_TR -f UTF-8 '" + dir_.str("tr_TR.UTF-8") + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0) {
        ::setenv("LOCPATH", dir_.str().c_str(), 1);
        setlocale(LC_ALL, "tr_TR.UTF-8");
      }
    }
    const char* now = setlocale(LC_ALL, nullptr);
    if (!now || std::string(now).rfind("tr", 0) != 0) GTEST_SKIP() << "no Turkish locale";
  }
  void TearDown() override {
    // old_ holds its own copy of the name, because the string setlocale returns may be overwritten
    // by the later calls in SetUp.
    setlocale(LC_ALL, old_.c_str());
    ::unsetenv("LOCPATH");
  }
  TempDir dir_;
  std::string old_;
};

TEST_F(TurkishLocale, TheListingOrderDoesNotFollowTheUsersLocale) {
  // The locale is live: GLib's locale-aware lower-casing now gives a dotless ı for I, which
  // would sort "Ia" after "j".
  gchar* turkic = g_utf8_strdown("I", -1);
  EXPECT_STREQ(turkic, "\xc4\xb1");
  g_free(turkic);

  std::vector<ListingEntry> entries{{"j", false},
                                    {"Ia", false},
                                    {"\xc4\xb0"
                                     "a",
                                     false},
                                    {"ib", false}};
  sort_listing_entries(entries);
  // With the Turkish locale live, the order is still the locale-free one of the earlier cases:
  // "Ia" lower-cases to "ia" and sorts before "ib" and "j".
  EXPECT_EQ(entries, (std::vector<ListingEntry>{{"Ia", false},
                                                {"ib", false},
                                                {"\xc4\xb0"
                                                 "a",
                                                 false},
                                                {"j", false}}));
}

TEST(ObxListDir, ListsNamesAndFolderFlagsInOrder) {
  TempDir dir;
  Grants grants;
  grant_folder(grants, dir.str());
  const auto d = dir.path() / "list";
  std::filesystem::create_directory(d);
  std::filesystem::create_directory(d / "Zeta");
  std::filesystem::create_directory(d / "alpha");
  write_text(d / "b.txt", "");
  write_text(d / "A.txt", "");
  write_text(d / "\xff.bin", "");
  std::filesystem::create_symlink(d / "Zeta", d / "link-to-dir");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);

  auto got = obx_list_dir(grants, d.string());
  ASSERT_TRUE(got) << got.error();
  // Folders come first in lower-cased order (alpha before Zeta), then the rest. A link to a folder
  // and a FIFO are listed as non-folders. The name that is not UTF-8 appears with the replacement
  // sequence and sorts last by its bytes.
  EXPECT_EQ(got->dump(), R"([{"name":"alpha","dir":true},{"name":"Zeta","dir":true},)"
                         R"({"name":"A.txt","dir":false},{"name":"b.txt","dir":false},)"
                         R"({"name":"link-to-dir","dir":false},{"name":"pipe","dir":false},)"
                         "{\"name\":\"\xEF\xBF\xBD.bin\",\"dir\":false}]");

  std::filesystem::create_directory(dir.path() / "empty");
  EXPECT_EQ(obx_list_dir(grants, dir.str("empty"))->dump(), "[]");

  struct Case {
    std::string path;
    std::string error;
  };
  // A file given as a folder answers its OS error, a missing folder answers with the not_found
  // prefix, and an ungranted folder is refused.
  const Case cases[] = {
      {(d / "b.txt").string(), "Not a directory (os error 20)"},
      {dir.str("missing"), "not_found: No such file or directory (os error 2)"},
      {"/etc", kRefusal},
  };
  for (const Case& c : cases) {
    auto r = obx_list_dir(grants, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
}

}  // namespace
}  // namespace obx

namespace obx {
namespace {

// What a granted folder may hold besides files: none of it may block the read, run it without
// end or leave a thread behind.
TEST(ObxReadFile, ReadsRegularFilesOnly) {
  TempDir dir;
  Grants grants;
  grant_folder(grants, dir.str());
  // A FIFO inside the granted folder must be refused as not a regular file; the links to /dev/zero
  // and /dev/urandom sit in the folder but lead outside it.
  ASSERT_EQ(::mkfifo(dir.str("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero");
  std::filesystem::create_symlink("/dev/urandom", dir.path() / "random");
  write_text(dir.path() / "small", "six b!");
  std::filesystem::create_symlink(dir.path() / "small", dir.path() / "link");
  // Links out of the folder are refused as such; granted on their own, they are followed and
  // what they lead to is refused as no regular file.
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"fifo", "not a regular file"},
      {"zero",
       "not_allowed: the app can reach only files you opened or saved, or folders you chose"},
      {"random",
       "not_allowed: the app can reach only files you opened or saved, or folders you chose"},
  };
  for (const Case& c : cases) {
    auto r = obx_read_file(grants, dir.str(c.name));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Granting each link on its own lets it be followed, and the device it leads to is then refused
  // with the same text as the FIFO.
  for (const char* name : {"zero", "random"}) {
    grant_file(grants, dir.str(name));
    auto r = obx_read_file(grants, dir.str(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "not a regular file") << name;
  }
  // A small file, also through a link, comes back in memory: no descriptor needs to travel.
  for (const char* name : {"small", "link"}) {
    auto r = obx_read_file(grants, dir.str(name));
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_TRUE(r->in_memory()) << name;
    EXPECT_EQ(r->bytes(), "six b!") << name;
  }
}

// Names close to the system's limit of 255 bytes: the temporary name must still fit. It adds 13 to
// 30 bytes (a process id of up to 10 digits, nanoseconds of up to 9), so 225 bytes always keep the
// name and 243 never do.
TEST_F(WriteFileAtomic, LongNamesGetAShortTemporaryName) {
  std::string cjk;
  // 84 three-byte characters make 252 bytes, and ".md" brings the name to exactly 255.
  for (int i = 0; i < 84; ++i) cjk += "\xe6\x96\x87";  // 252 bytes of 文
  struct Case {
    std::string name;
    bool keeps_name;
  } cases[] = {
      {std::string(225, 'a'), true},
      {std::string(243, 'b'), false},
      {std::string(255, 'c'), false},
      {cjk + ".md", false},
  };
  for (const Case& c : cases) {
    const auto target = dir_.path() / c.name;
    std::string seen;
    AtomicWriteHooks hooks{[&](const std::filesystem::path& temp) -> std::optional<IoError> {
      seen = temp.filename().string();
      return std::nullopt;
    }};
    auto r = write_file_atomic(target.string(), platform::Body::from_bytes("long"), hooks);
    ASSERT_TRUE(r) << c.name.size() << ": " << r.error();
    EXPECT_EQ(read_text(target), "long");
    // Whatever the target, the temporary name stays within the 255-byte limit.
    EXPECT_LE(seen.size(), 255u);
    // The fixed parts take 11 bytes (".", ".obx-", "-", ".tmp"). With 225 bytes the longest
    // temporary name is 225 + 11 + 10 + 9 = 255, which keeps the name; with 243 the shortest is
    // 243 + 11 + 1 + 1 = 256, so that name must be shortened.
    EXPECT_EQ(seen.starts_with("." + c.name + ".obx-" + std::to_string(::getpid()) + "-"),
              c.keeps_name)
        << seen;
    EXPECT_TRUE(seen.ends_with(".tmp")) << seen;
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{c.name});
    // The target is removed so the next case's folder check sees only its own name.
    std::filesystem::remove(target);
  }
}

// Forks a child that exits at once and reaps it, so the returned id names no running process; the
// kill check below ensures the id was not already handed to another process.
pid_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A writer killed mid-write leaves its temporary file; the next write of the same target removes
// those whose process is gone, and nothing else.
TEST_F(WriteFileAtomic, RemovesTemporaryFilesOfWritersThatAreGone) {
  const std::string long_name(240, 'l');
  const pid_t gone = dead_pid();
  ASSERT_NE(::kill(gone, 0), 0);
  const std::string stale = temp_file_name("t.txt", gone, 5);
  const std::string stale_long = temp_file_name(long_name, gone, 6);
  const std::string running = temp_file_name("t.txt", 1, 7);  // init runs
  const std::string other_target = temp_file_name("u.txt", gone, 8);
  // Same target and gone process, but the ending is ".bak" instead of ".tmp", so it is not a
  // temporary name of this writer.
  const std::string not_ours = ".t.txt.obx-" + std::to_string(gone) + "-9.bak";
  for (const std::string& n : {stale, stale_long, running, other_target, not_ours})
    write_text(dir_.path() / n, "left over");
  // Writing t.txt removes stale, whose process is gone and whose target matches. running stays
  // because process 1 is alive, other_target belongs to u.txt, and not_ours lacks the .tmp ending.
  ASSERT_TRUE(write_file_atomic(dir_.str("t.txt"), platform::Body::from_bytes("1")));
  // The long target's write removes stale_long, whose name temp_file_name built the same way as
  // its own temporary name.
  ASSERT_TRUE(write_file_atomic(dir_.str(long_name), platform::Body::from_bytes("2")));
  std::vector<std::string> expected{running, other_target, not_ours, long_name, "t.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir_.path()), expected);
}

}  // namespace
}  // namespace obx
