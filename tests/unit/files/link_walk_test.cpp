// The file commands on a granted folder whose links lead out of it in the ways the kernel's
// path lookup and realpath disagree on, or while its entries are being swapped.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "files/file_commands.h"
#include "files/grants.h"
#include "platform/base/unique_fd.h"
#include "temp_dir.h"

namespace obx {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::string kRefusal =
    "not_allowed: the app can reach only files you opened or saved, or folders you chose";

platform::Result<platform::Json> write_to(Grants& grants, const std::string& path,
                                          const std::string& text) {
  platform::Body body = platform::Body::from_bytes(text);
  // Every byte escaped: the header carries any path.
  std::string header;
  for (unsigned char c : path) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    header += buf;
  }
  return obx_write_file(grants, &body, {{"x-obx-path", header}});
}

std::string read_answer(Grants& grants, const std::string& path) {
  auto got = obx_read_file(grants, path);
  if (!got) return got.error();
  auto bytes = got->read_all();
  return bytes ? "bytes: " + *bytes : "unreadable body";
}

// Removes a tree too deep for a path to name: every step relative to its folder.
void remove_tree_at(int dir, const char* name) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    UniqueFd sub(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (sub) {
      for (const auto& e : fs::directory_iterator("/proc/self/fd/" + std::to_string(sub.get())))
        remove_tree_at(sub.get(), e.path().filename().c_str());
    }
    ::unlinkat(dir, name, AT_REMOVEDIR);
  } else {
    ::unlinkat(dir, name, 0);
  }
}

// A granted folder and a folder beside it that was never granted.
class LinkWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(granted());
    fs::create_directories(outside());
    write_text(outside() + "/secret.txt", "out");
    grant_folder(grants_, granted());
  }
  void TearDown() override {
    UniqueFd top(::open(root_.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const char* name : {"granted", "outside"}) remove_tree_at(top.get(), name);
  }

  std::string granted() const { return root_.str("granted"); }
  std::string outside() const { return root_.str("outside"); }
  std::string in(const std::string& rel) const { return granted() + "/" + rel; }
  void link(const std::string& target, const std::string& name) {
    fs::create_symlink(target, in(name));
  }

  TempDir root_;
  Grants grants_;
};

// A chain of `depth` folders of 200-byte names below `top`, made one step at a time since its
// path is longer than a path may be. Gives the chain's folders, each open.
std::vector<UniqueFd> deep_chain(const std::string& top, int depth) {
  const std::string name(200, 'd');
  std::vector<UniqueFd> chain;
  chain.emplace_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth; ++i) {
    ::mkdirat(chain.back().get(), name.c_str(), 0755);
    chain.emplace_back(
        ::openat(chain.back().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return chain;
}

std::string steps(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "/" : "") + std::string(200, 'd');
  return out;
}

void write_at(int dir, const char* name, const std::string& text) {
  UniqueFd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Three links through trees deeper than PATH_MAX: realpath cannot say where they end, the walk
// can. Out of the folder they are refused; inside it they still reach their file.
TEST_F(LinkWalk, LinksThroughTreesDeeperThanAPathMayBe) {
  for (const std::string& top : {outside(), granted()}) {
    auto chain = deep_chain(top, 24);
    ASSERT_TRUE(chain.back());
    write_at(chain.back().get(), "file.txt", top == outside() ? "deep out" : "deep in");
    // An absolute link to the eighth folder, then relative links eight folders down each.
    ASSERT_EQ(::symlinkat(steps(8).c_str(), chain[8].get(), "next"), 0);
    ASSERT_EQ(::symlinkat(steps(8).c_str(), chain[16].get(), "next"), 0);
  }
  link(outside() + "/" + steps(8), "out");
  link(granted() + "/" + steps(8), "in");
  const std::string out_file = in("out/next/next/file.txt");
  const std::string in_file = in("in/next/next/file.txt");

  EXPECT_EQ(read_answer(grants_, out_file), kRefusal);
  auto st = obx_stat(grants_, out_file);
  ASSERT_FALSE(st) << st->dump();
  EXPECT_EQ(st.error(), kRefusal);
  auto listed = obx_list_dir(grants_, in("out/next/next"));
  EXPECT_FALSE(listed) << listed->dump();
  auto wrote = write_to(grants_, in("out/next/next/planted.txt"), "x");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), kRefusal);
  // Nothing appeared at the bottom of the outside tree.
  auto outside_chain = deep_chain(outside(), 24);
  EXPECT_EQ(::faccessat(outside_chain.back().get(), "planted.txt", F_OK, 0), -1);

  EXPECT_EQ(read_answer(grants_, in_file), "bytes: deep in");
  ASSERT_TRUE(write_to(grants_, in("in/next/next/new.txt"), "made"));
  auto inside_chain = deep_chain(granted(), 24);
  EXPECT_EQ(::faccessat(inside_chain.back().get(), "new.txt", F_OK, 0), 0);
}

// The /proc links of open files: a deleted file and a memory file have no path to judge, and a
// live file's link names where it is. None of them is reached through a folder.
TEST_F(LinkWalk, LinksToOpenFilesOfTheProcessAreRefused) {
  write_text(outside() + "/gone.txt", "out gone");
  UniqueFd gone(::open((outside() + "/gone.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(gone);
  fs::remove(outside() + "/gone.txt");
  UniqueFd memory(::memfd_create("shell-memory", MFD_CLOEXEC));
  ASSERT_TRUE(memory);
  ASSERT_EQ(::write(memory.get(), "out memory", 10), 10);
  UniqueFd live(::open((outside() + "/secret.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(live);
  UniqueFd inside_file(::open(in("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto fd_link = [](const UniqueFd& fd) {
    return "/proc/self/fd/" + std::to_string(fd.get());
  };
  link(fd_link(gone), "gone");
  link(fd_link(memory), "memory");
  link(fd_link(live), "live");
  link(fd_link(inside_file), "self");
  link("/proc/self/fd", "fds");
  link("/proc/self/cwd", "cwd");

  const std::vector<std::string> paths = {
      in("gone"),
      in("memory"),
      in("live"),
      in("self/x"),
      in("fds/" + std::to_string(memory.get())),
      in("fds/" + std::to_string(gone.get())),
      in("cwd/" + outside().substr(1) + "/secret.txt"),
  };
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(read_answer(grants_, p), kRefusal);
    auto st = obx_stat(grants_, p);
    EXPECT_FALSE(st) << st->dump();
  }
  auto wrote = write_to(grants_, in("fds/" + std::to_string(memory.get())), "x");
  EXPECT_FALSE(wrote);
  // A write to such a link itself replaces the link, inside the folder.
  ASSERT_TRUE(write_to(grants_, in("memory"), "mine"));
  EXPECT_EQ(read_answer(grants_, in("memory")), "bytes: mine");
  char buf[16] = {};
  EXPECT_EQ(::pread(memory.get(), buf, sizeof buf, 0), 10);
  EXPECT_EQ(std::string(buf), "out memory");
}

// Swaps `name` between what `make_inside` makes and a link out, as a sync client or a checkout
// replaces files, until told to stop.
class Swapper {
 public:
  Swapper(std::string folder, std::string name, std::string link_target,
          std::function<void(const std::string&)> make_inside)
      : thread_([=, this] {
          const std::string target = folder + "/" + name;
          const std::string spare = folder + "/.spare";
          for (unsigned i = 0; !stop_; ++i) {
            std::error_code ec;
            fs::remove_all(spare, ec);
            if (i % 2 == 0) {
              make_inside(spare);
            } else {
              fs::create_symlink(link_target, spare, ec);
            }
            // Replaces the entry in one step; a folder in the way is moved off first.
            if (::rename(spare.c_str(), target.c_str()) != 0) {
              fs::remove_all(target, ec);
              ::rename(spare.c_str(), target.c_str());
            }
            swaps_ = i + 1;
          }
        }) {}
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  unsigned swaps() const { return swaps_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> swaps_{0};
  std::thread thread_;
};

// Checking a path and then opening it again by its name gave a link's target to some reads.
// Each command now uses what its one walk opened, so no answer ever holds the outside.
TEST_F(LinkWalk, AnEntrySwappedWithALinkOutNeverGivesTheOutside) {
  write_text(outside() + "/secret.txt", "outside secret, longer");
  fs::create_directories(outside() + "/dir");
  write_text(outside() + "/dir/outside-entry", "");
  // Through an absolute link that names the folder itself, the kernel's beneath-lookup refuses
  // and the walk by steps goes on, past a link it has resolved already.
  link(granted(), "absolute");
  // At least this many rounds, and on until the swapper has swapped a few hundred times: a busy
  // machine may start it late. The bound only ends a swapper that never runs.
  constexpr int kRounds = 8000;
  constexpr unsigned kSwaps = 200;
  constexpr int kBound = 100 * kRounds;
  {
    Swapper swap(granted(), "f", outside() + "/secret.txt",
                 [](const std::string& p) { write_text(p, "in"); });
    int read_out = 0, stat_out = 0, read_in = 0;
    for (int i = 0; i < kBound && (i < kRounds || swap.swaps() < kSwaps || read_in == 0); ++i) {
      for (const std::string& p : {in("f"), in("absolute/f")}) {
        std::string got = read_answer(grants_, p);
        if (got.find("outside") != std::string::npos) ++read_out;
        if (got == "bytes: in") ++read_in;
        auto st = obx_stat(grants_, p);
        if (st && st->is_object() && (*st)["size"] == 22) ++stat_out;
      }
    }
    EXPECT_EQ(read_out, 0);
    EXPECT_EQ(stat_out, 0);
    // The swapper ran, and the file inside was read meanwhile.
    EXPECT_GE(swap.swaps(), kSwaps);
    EXPECT_GT(read_in, 0);
  }
  {
    Swapper swap(granted(), "d", outside() + "/dir", [](const std::string& p) {
      fs::create_directory(p);
      write_text(p + "/inside-entry", "");
    });
    int listed_out = 0;
    for (int i = 0; i < kBound && (i < kRounds / 4 || swap.swaps() < kSwaps); ++i) {
      auto listed = obx_list_dir(grants_, in("d"));
      if (listed && listed->dump().find("outside-entry") != std::string::npos) ++listed_out;
      (void)write_to(grants_, in("d/planted.txt"), "x");
      (void)write_to(grants_, in("absolute/d/planted.txt"), "x");
    }
    EXPECT_EQ(listed_out, 0);
    EXPECT_GE(swap.swaps(), kSwaps);
  }
  EXPECT_EQ(names_in(outside() + "/dir"), std::vector<std::string>{"outside-entry"});
}

// Runs `call` with only `free` descriptors left to open.
template <class Fn>
void with_free_descriptors(int free, Fn call) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (;;) {
    int fd = ::dup(0);
    if (fd < 0) break;
    held.push_back(fd);
  }
  for (int i = 0; i < free && !held.empty(); ++i) {
    ::close(held.back());
    held.pop_back();
  }
  call();
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
}

// Out of descriptors, the walk cannot tell where a link leads: the path is refused, never read.
TEST_F(LinkWalk, AWalkThatRunsOutOfDescriptorsRefuses) {
  link(outside(), "outside");
  link(outside() + "/secret.txt", "secret");
  write_text(in("inside.txt"), "in");
  for (int free = 0; free <= 8; ++free) {
    std::string through_folder, through_link, inside;
    with_free_descriptors(free, [&] {
      through_folder = read_answer(grants_, in("outside/secret.txt"));
      through_link = read_answer(grants_, in("secret"));
      inside = read_answer(grants_, in("inside.txt"));
    });
    SCOPED_TRACE(free);
    EXPECT_EQ(through_folder, kRefusal);
    EXPECT_EQ(through_link, kRefusal);
    // A file inside is read, or refused when even that cannot be opened.
    EXPECT_TRUE(inside == "bytes: in" || inside == kRefusal) << inside;
  }
}

}  // namespace
}  // namespace obx
