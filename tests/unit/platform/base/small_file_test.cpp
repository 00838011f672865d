/*
 * Tests read_small_file and write_small_file in a fresh temporary folder per test. Reading returns
 * content only for regular files, following symlinks. It gives nullopt for every other kind of
 * entry, for missing files and for files over a size limit. Writing replaces the whole file, and
 * names() lists the folder to show that neither a successful nor a failed write leaves any other
 * entry beside it.
 */
#include "platform/base/small_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

class SmallFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "obx-small-XXXXXX").string();
    // mkdtemp rewrites the X characters in place and creates the folder, so the string must be
    // writable and the result checked before use.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode writes the text byte for byte; the path is returned for the test's own use.
  fs::path put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// What stands where a state file should be. Every kind but a regular file reads as unreadable,
// and none of them may block or run without end.
TEST_F(SmallFile, ReadsRegularFilesOnly) {
  put("plain.json", R"({"a":1})");
  put("empty.json", "");
  // A plain open of the FIFO would block with no writer, and /dev/zero never reaches end of file.
  // These cases therefore fail if the reader opens or reads an entry before checking its type.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero.json");
  fs::create_symlink(dir_ / "plain.json", dir_ / "link.json");
  fs::create_directory(dir_ / "folder.json");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (dir_ / "sock.json").string();
  // sun_path has a fixed size, and the path must fit with its terminating null.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  // bind creates the socket entry at that path, giving one more kind of non-regular file.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    const char* name;
    std::optional<std::string> expected;
  } cases[] = {
      {"plain.json", R"({"a":1})"}, {"empty.json", ""},
      {"link.json", R"({"a":1})"},  {"fifo.json", std::nullopt},
      {"zero.json", std::nullopt},  {"folder.json", std::nullopt},
      {"sock.json", std::nullopt},  {"missing.json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_small_file(dir_ / c.name), c.expected) << c.name;
  ::close(sock);
}

TEST_F(SmallFile, RefusesFilesBeyondTheLimit) {
  // The limit is inclusive: a 1000-byte file is read at a limit of 1000 and refused at 999.
  auto p = put("big.json", std::string(1000, 'x'));
  EXPECT_EQ(read_small_file(p, 1000), std::string(1000, 'x'));
  EXPECT_EQ(read_small_file(p, 999), std::nullopt);
  // A file that reports no size is cut off by the limit too.
  EXPECT_EQ(read_small_file("/proc/self/maps", 10), std::nullopt);
  // With the default limit the same file is read, so the refusal above comes from the limit and
  // not from the kind of file.
  EXPECT_TRUE(read_small_file("/proc/self/maps").has_value());
}

TEST_F(SmallFile, WriteReplacesTheWholeFile) {
  auto p = put("state.json", "a much longer old content");
  ASSERT_TRUE(write_small_file(p, "new"));
  EXPECT_EQ(text_of(p), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
  ASSERT_TRUE(write_small_file(dir_ / "fresh.json", "{}"));
  EXPECT_EQ(text_of(dir_ / "fresh.json"), "{}");
}

// A disk that fills up mid-write: the old content stays whole and nothing else is left beside it.
// The file size limit stands in for the full disk.
TEST_F(SmallFile, AFailedWriteKeepsTheOldContent) {
  const std::string old_text(4096, 'o');
  auto p = put("grants.json", old_text);
  // SIGXFSZ would otherwise end the process when a write crosses RLIMIT_FSIZE. Ignoring it makes
  // the write fail with EFBIG instead, whose text holds "File too large".
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &before);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are restored right after the call, before any assertion can end the
  // test early.
  auto written = write_small_file(p, std::string(8192, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &before, nullptr);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("File too large"), std::string::npos) << written.error();
  // 8192 bytes cannot pass the 1024-byte limit, so the old 4096 bytes must still be whole and no
  // temporary file may remain.
  EXPECT_EQ(text_of(p), old_text);
  EXPECT_EQ(names(), std::vector<std::string>{"grants.json"});
}

TEST_F(SmallFile, AWriteIntoAMissingFolderFails) {
  EXPECT_FALSE(write_small_file(dir_ / "no" / "places.json", "{}"));
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace platform
