#include "platform/updater/updater.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/base/gobject_ptr.h"
#include "platform/base/unique_fd.h"
#include "platform/https_peer_fixture.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

SemVer v(const char* text) {
  return *parse_semver(text);
}

TEST(FeedAddress, FillsPlaceholdersInTheNormalizedAddress) {
  struct Case {
    const char* url;
    const char* current;
    const char* kind;
    const char* want;  // null: a failure
  };
  const std::vector<Case> cases = {
      {"https://u.example/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}", "0.4.0",
       "deb", "https://u.example/linux/x86_64/0.4.0?k=deb"},
      {"HTTPS://U.Example:443/a/{{bundle_type}}", "0.4.0", "unknown",
       "https://u.example/a/unknown"},
      {"https://u.example/{{current_version}}?v={{current_version}}", "0.4.0-rc.1+b.7", "deb",
       "https://u.example/0.4.0-rc.1%2Bb.7?v=0.4.0-rc.1%2Bb.7"},
      {"https://u.example/{{unknown}}", "0.4.0", "deb", "https://u.example/%7B%7Bunknown%7D%7D"},
      {"https://u.example/x#{{arch}}", "0.4.0", "deb", "https://u.example/x#x86_64"},
      {"https://", "0.4.0", "deb", nullptr},
      {"not a url", "0.4.0", "deb", nullptr},
  };
  for (const auto& c : cases) {
    auto got = feed_address(c.url, v(c.current), c.kind);
    if (!c.want) {
      EXPECT_FALSE(got) << c.url;
      continue;
    }
    ASSERT_TRUE(got) << c.url << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(ReadFeed, ReadsTheReleaseAndAppliesTheVersionRule) {
  const std::string sig = R"("signature":"S")";
  struct Case {
    const char* name;
    std::string body;
    const char* kind;
    const char* outcome;  // "none", "ok:<version> <url>", or a part of the error
  };
  const std::vector<Case> cases = {
      {"plain", R"({"version":"0.5.0","url":"https://p.example/a.deb",)" + sig + "}", "deb",
       "ok:0.5.0 https://p.example/a.deb"},
      {"leading v", R"({"version":"vv0.5.0","url":"https://p.example/a",)" + sig + "}", "deb",
       "ok:0.5.0 https://p.example/a"},
      {"name instead of version", R"({"name":"0.5.0","url":"https://p/a",)" + sig + "}", "deb",
       "ok:0.5.0 https://p/a"},
      {"build metadata ranks above", R"({"version":"0.4.0+1","url":"https://p/a",)" + sig + "}",
       "deb", "ok:0.4.0+1 https://p/a"},
      {"equal", R"({"version":"0.4.0","url":"https://p/a",)" + sig + "}", "deb", "none"},
      {"older", R"({"version":"0.3.9","url":"https://p/a",)" + sig + "}", "deb", "none"},
      {"pre-release of the running", R"({"version":"0.4.0-rc.1","url":"https://p/a",)" + sig + "}",
       "deb", "none"},
      {"version and name", R"({"version":"0.5.0","name":"0.5.0","url":"https://p/a",)" + sig + "}",
       "deb", "duplicate field"},
      {"no version", R"({"url":"https://p/a",)" + sig + "}", "deb", "missing field `version`"},
      {"not semver", R"({"version":"0.5","url":"https://p/a",)" + sig + "}", "deb", "version"},
      {"version a number", R"({"version":5,"url":"https://p/a",)" + sig + "}", "deb",
       "invalid type"},
      {"duplicate key", R"({"version":"0.5.0","version":"0.6.0","url":"https://p/a",)" + sig + "}",
       "deb", "version"},
      {"malformed", R"({"version":"0.5.0",)", "deb", "parse"},
      {"not an object", R"(["0.5.0"])", "deb", "invalid type"},
      {"no url", R"({"version":"0.5.0",)" + sig + "}", "deb",
       "the `url` field was not set on the updater response"},
      {"no signature", R"({"version":"0.5.0","url":"https://p/a"})", "deb",
       "the `signature` field was not set on the updater response"},
      {"no url even when not newer", R"({"version":"0.1.0",)" + sig + "}", "deb",
       "the `url` field"},
      {"bad date",
       R"({"version":"0.5.0","pub_date":"2026-12-16 01:00","url":"https://p/a",)" + sig + "}",
       "deb", "invalid value for `pub_date`: "},
      {"impossible date",
       R"({"version":"0.5.0","pub_date":"2026-13-40T00:00:00Z","url":"https://p/a",)" + sig + "}",
       "deb", "invalid value for `pub_date`: "},
      {"good date, null notes",
       R"({"version":"0.5.0","notes":null,"pub_date":"2026-12-16T01:00:00.5+01:00","url":"https://p/a",)" +
           sig + "}",
       "deb", "ok:0.5.0 https://p/a"},
      {"platforms: kind first",
       R"({"version":"0.5.0","url":"https://top/x","platforms":{"linux-x86_64":{"url":"https://p/plain","signature":"S"},"linux-x86_64-deb":{"url":"https://p/deb","signature":"S"}}})",
       "deb", "ok:0.5.0 https://p/deb"},
      {"platforms: plain key",
       R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://p/plain","signature":"S"}}})",
       "deb", "ok:0.5.0 https://p/plain"},
      {"platforms: unknown kind tries the plain key only",
       R"({"version":"0.5.0","platforms":{"linux-x86_64-unknown":{"url":"https://p/u","signature":"S"}}})",
       "unknown", "None of the fallback platforms `linux-x86_64`"},
      {"platforms: other systems only, not newer",
       R"({"version":"0.1.0","platforms":{"darwin-aarch64":{"url":"https://p/m","signature":"S"}}})",
       "deb", "None of the fallback platforms `linux-x86_64-deb, linux-x86_64`"},
      {"platforms: entry without signature",
       R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://p/plain"}}})", "deb",
       "missing field `signature`"},
      {"url not a url", R"({"version":"0.5.0","url":"p/a",)" + sig + "}", "deb",
       "invalid value for `url`"},
      {"a feed of brackets", std::string(kFeedCap, '['), "deb", "nesting deeper than 64 levels"},
      {"notes nested deep",
       R"({"version":"0.5.0","url":"https://p/a",)" + sig + R"(,"notes":)" + std::string(70, '[') +
           std::string(70, ']') + "}",
       "deb", "nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto got = read_feed(c.body, v("0.4.0"), c.kind);
    std::string outcome;
    if (!got)
      outcome = got.error();
    else if (!*got)
      outcome = "none";
    else
      outcome = "ok:" + (*got)->version + " " + (*got)->url;
    if (std::string_view(c.outcome).starts_with("ok:") || std::string_view(c.outcome) == "none")
      EXPECT_EQ(outcome, c.outcome) << c.name;
    else
      EXPECT_NE(outcome.find(c.outcome), std::string::npos) << c.name << ": " << outcome;
  }
}

// A feed of countless small values would take many times its size; one of long strings, as
// large, is read.
TEST(ReadFeed, TakesAtMostItsBoundOfValues) {
  const std::string head = R"({"version":"0.5.0","url":"https://p/a","signature":"S",)";
  // Values here: the feed, its three fields and the array; then the items.
  const size_t room = kFeedValues - 5;
  auto filled = [&](const std::string& item, size_t n) {
    std::string s = head + R"("x":[)";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s + "]}";
  };
  std::string keys = head + R"("x":{)";
  for (size_t i = 0; keys.size() < kFeedCap - 32; ++i)
    keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  keys += "}}";
  const std::string refused = "more than 10000 values in the JSON text";
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // null: read
  };
  const std::vector<Case> cases = {
      {"{} up to the cap", filled("{}", (kFeedCap - 100) / 3), refused.c_str()},
      {"\"\" up to the cap", filled(R"("")", (kFeedCap - 100) / 3), refused.c_str()},
      {"0 up to the cap", filled("0", (kFeedCap - 100) / 2), refused.c_str()},
      {"[] up to the cap", filled("[]", (kFeedCap - 100) / 3), refused.c_str()},
      {"distinct keys up to the cap", keys, refused.c_str()},
      {"one value over the bound", filled("0", room + 1), refused.c_str()},
      {"values up to the bound", filled("0", room), nullptr},
      {"long notes up to the cap",
       head + R"("notes":")" + std::string(kFeedCap - head.size() - 16, 'n') + "\"}", nullptr},
  };
  for (const auto& c : cases) {
    auto got = read_feed(c.body, v("0.4.0"), "deb");
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      ASSERT_TRUE(*got) << c.name;
      EXPECT_EQ((*got)->url, "https://p/a") << c.name;
    }
  }
}

TEST(PasswordFromOutput, RemovesOnlyTheFinalLineFeed) {
  const std::pair<const char*, const char*> cases[] = {
      {"secret\n", "secret"},
      {"  two blanks \n", "  two blanks "},
      {"a\n\n", "a\n"},
      {"tab\t", "tab\t"},
      {"", ""},
  };
  for (auto [output, password] : cases) {
    std::string s = output;
    password_from_output(s);
    EXPECT_EQ(s, password) << output;
  }
}

TEST(WipeSecret, ClearsTheWholeBufferNotOnlyTheSize) {
  for (size_t length : {size_t(12), size_t(44)}) {
    std::string secret(length, 'p');
    secret.resize(3);  // what lies past the size is part of the secret all the same
    const char* buffer = secret.data();
    const size_t capacity = secret.capacity();
    wipe_secret(secret);
    EXPECT_TRUE(secret.empty());
    ASSERT_EQ(secret.data(), buffer) << "wiped where it was, not moved";
    EXPECT_EQ(std::count(buffer, buffer + capacity, '\0'), std::ptrdiff_t(capacity)) << length;
  }
}

// Whether this process's writable memory holds `masked` unmasked (each byte XOR 0x5a): the test
// itself never holds the bytes it looks for. Only resident pages are read: reading the rest would
// bring in the vast reserved regions a sanitizer maps.
bool memory_holds(const std::string& masked) {
  std::ifstream maps("/proc/self/maps");
  UniqueFd mem(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
  if (!mem) return false;
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t window = size_t(1) << 30;
  std::vector<unsigned char> resident(window / page);
  std::vector<unsigned char> chunk(page + masked.size());
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || line.find("[v") != std::string::npos) continue;
    for (unsigned long base = from; base < to; base += window) {
      const size_t span = std::min<unsigned long>(window, to - base);
      if (::mincore(reinterpret_cast<void*>(base), span, resident.data()) != 0) continue;
      for (size_t p = 0; p < span / page; ++p) {
        if (!(resident[p] & 1)) continue;
        const unsigned long at = base + p * page;
        // A page and the start of the next, so that a copy across the two is found too.
        const size_t want = std::min<unsigned long>(chunk.size(), to - at);
        const ssize_t n = ::pread(mem.get(), chunk.data(), want, off_t(at));
        if (n <= 0) continue;
        for (size_t i = 0; i < std::min(size_t(n), page) && i + masked.size() <= size_t(n); ++i) {
          size_t j = 0;
          while (j < masked.size() && (chunk[i + j] ^ 0x5a) == (unsigned char)masked[j]) ++j;
          if (j == masked.size()) return true;
        }
      }
    }
  }
  return false;
}

// The password goes from the dialog to sudo and nowhere else: once the install is done, no
// copy of it is left readable in the shell's memory, and sudo got it whole. Of the lengths, 12
// fits in a string's own inline buffer, where a move copies the bytes and clears only the first;
// 44 lives on the heap.
class PasswordOfLength : public testing::TestWithParam<int> {};

TEST_P(PasswordOfLength, LeavesNoCopyBehind) {
  const fs::path dir = fs::temp_directory_path() /
                       ("obx-pw-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
  fs::create_directories(dir / "bin");
  // Letters written only as octal escapes for the shell's printf and masked for the search.
  std::string escaped, masked;
  for (int i = 0; i < GetParam(); ++i) {
    const char c = char('A' + (i * 7) % 26);
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", unsigned(static_cast<unsigned char>(c)));
    escaped += octal;
    masked += char(c ^ 0x5a);
  }
  auto tool = [&](const std::string& name, const std::string& body) {
    const fs::path f = dir / "bin" / name;
    std::ofstream(f) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(f, fs::perms::owner_all);
  };
  tool("pkexec", "exit 1");
  tool("zenity", "printf '" + escaped + "\\n'");
  tool("sudo", "read -r line; [ \"$line\" = \"$(printf '" + escaped + "')\" ] && echo whole > '" +
                   (dir / "sudo-got").string() + "'; exit 0");
  tool("dpkg-deb", "echo 9.9.9");
  tool("dpkg", "exit 0");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);

  auto pkg = package_from_bytes(
      "!<arch>\ndebian-binary   0           0     0     100644  4     `\n", "deb");
  ASSERT_TRUE(pkg);
  UpdaterConfig config;
  config.bundle_type = "deb";
  config.current = *parse_semver("0.4.0");
  // On a thread of its own, as on the blocking pool, which then waits for the scan: its stack
  // stays as the install left it, where the scan's own calls cannot write over it.
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<void>> installed;
  bool scanned = false;
  std::thread install([&] {
    Result<void> r = install_update(config, *pkg, "/nonexistent");
    std::unique_lock lock(m);
    installed.emplace(std::move(r));
    cv.notify_all();
    cv.wait(lock, [&] { return scanned; });
  });
  bool copy_left;
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return installed.has_value(); });
    // A copy whose first or last byte was cleared counts as well.
    copy_left = memory_holds(masked.substr(1, masked.size() - 2));
    scanned = true;
    cv.notify_all();
  }
  install.join();
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(*installed) << installed->error();
  EXPECT_TRUE(fs::exists(dir / "sudo-got")) << "sudo got the password whole";
  EXPECT_FALSE(copy_left) << "a copy of the password is left in memory";
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(InstallUpdate, PasswordOfLength, testing::Values(12, 44));

TEST(ReadBundleType, TakesAKnownKindFollowedByALineFeed) {
  char tmpl[] = "/tmp/obx-kind-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  EXPECT_EQ(read_bundle_type(std::nullopt), "unknown");
  EXPECT_EQ(read_bundle_type(dir), "unknown");
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"deb\n", "deb"},       {"rpm", "rpm"},       {"appimage\n", "appimage"},
      {"deb\n\n", "unknown"}, {"DEB\n", "unknown"}, {"zip\n", "unknown"},
      {"", "unknown"},
  };
  for (auto& [content, want] : cases) {
    std::ofstream(dir / "bundle-type", std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(read_bundle_type(dir), want) << content;
  }
  fs::remove_all(dir);
}

std::string read_file_at(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReplaceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/obx-replace-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    program_ = dir_ / "app" / "tamsic";
    fs::create_directories(program_.parent_path());
    std::ofstream(program_, std::ios::binary) << "old program";
    ::chmod(program_.c_str(), 0751);
  }
  void TearDown() override {
    ::umount2((dir_ / "app").c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }
  size_t files_beside() const {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(program_.parent_path())) n += e.is_regular_file();
    return n;
  }
  // The entries beside the program whose names begin with `prefix`.
  std::vector<fs::path> named(const std::string& prefix) const {
    std::vector<fs::path> found;
    for (auto& e : fs::directory_iterator(program_.parent_path()))
      if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
    return found;
  }
  // After a replacement: the old file kept beside the program, with its bytes and mode, and
  // nothing else.
  void expect_moved_aside(const std::string& bytes, const char* name) const {
    auto old = named(".tamsic.old-");
    ASSERT_EQ(old.size(), 1u) << name;
    EXPECT_EQ(read_file_at(old[0]), bytes) << name;
    struct stat st {};
    ASSERT_EQ(::stat(old[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u) << name;
    EXPECT_TRUE(named(".tamsic.new-").empty()) << name;
    EXPECT_EQ(files_beside(), 2u) << name;
  }
  fs::path dir_, program_;
};

TEST_F(ReplaceProgram, WritesThePlainFileWithTheOldModeWhenItStartsLikeAProgram) {
  const std::string not_program =
      "the package is not a program: it begins neither with an ELF header nor with \"#!\"";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: replaced
  };
  const std::vector<Case> cases = {
      {"script", "#!/bin/sh\nnew program\n", ""},
      {"ELF",
       std::string("\x7f"
                   "ELF\x02\x01\x01rest",
                   11),
       ""},
      {"not a program", "new program", not_program},
      {"empty", "", not_program},
  };
  std::string before = read_file_at(program_);
  for (const Case& c : cases) {
    auto pkg = package_from_bytes(c.bytes, "bin");
    ASSERT_TRUE(pkg) << pkg.error();
    const size_t kept = named(".tamsic.old-").size();
    auto r = replace_program(program_, pkg->file());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(read_file_at(program_), c.bytes) << c.name;
      expect_moved_aside(before, c.name);
      before = c.bytes;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_EQ(read_file_at(program_), before) << c.name;
      EXPECT_EQ(named(".tamsic.old-").size(), kept) << c.name;
      EXPECT_EQ(files_beside(), 1u + kept) << c.name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u) << c.name;
  }
}

TEST_F(ReplaceProgram, TakesTheFirstRegularAppImageOfAGzipTar) {
  const fs::path src = dir_ / "src";
  fs::create_directories(src / "dir.AppImage");
  std::ofstream(src / "readme.txt") << "no";
  std::ofstream(src / "Tamsic.AppImage") << "#!/bin/sh\necho image\n";
  ASSERT_EQ(::system(("tar -czf '" + (dir_ / "p.tar.gz").string() + "' -C '" + src.string() +
                      "' readme.txt dir.AppImage Tamsic.AppImage")
                         .c_str()),
            0);
  ASSERT_TRUE(replace_program(program_, dir_ / "p.tar.gz"));
  EXPECT_EQ(read_file_at(program_), "#!/bin/sh\necho image\n");
  expect_moved_aside("old program", "the AppImage");

  ASSERT_EQ(::system(("tar -czf '" + (dir_ / "none.tar.gz").string() + "' -C '" + src.string() +
                      "' readme.txt dir.AppImage")
                         .c_str()),
            0);
  auto r = replace_program(program_, dir_ / "none.tar.gz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "binary for the current target not found in the archive");
  EXPECT_EQ(read_file_at(program_), "#!/bin/sh\necho image\n");
  EXPECT_TRUE(named(".tamsic.new-").empty());
  EXPECT_EQ(files_beside(), 2u);
}

// A tar header for a regular file `name` of `size` bytes (ustar, octal fields).
std::string ustar_header(const std::string& name, unsigned long long size) {
  std::string h(512, '\0');
  auto field = [&](size_t at, size_t width, const std::string& text) {
    h.replace(at, std::min(text.size(), width), text.substr(0, width));
  };
  auto octal = [](unsigned long long v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", digits, v);
    return std::string(buf);
  };
  field(0, 100, name);
  field(100, 8, octal(0755, 7));
  field(108, 8, octal(0, 7));
  field(116, 8, octal(0, 7));
  field(124, 12, octal(size, 11));
  field(136, 12, octal(0, 11));
  field(148, 8, std::string(8, ' '));
  h[156] = '0';
  field(257, 8,
        std::string("ustar\0"
                    "00",
                    8));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  field(148, 8, octal(sum, 6) + std::string("\0 ", 2));
  return h;
}

// The unpacked program is held to the download's cap and must start like a program; whatever
// fails, the old program stays and nothing is left beside it.
TEST_F(ReplaceProgram, TheArchivedProgramIsCappedAndMustStartLikeAProgram) {
  const std::string cap = "the AppImage in the archive is larger than 536870912 bytes";
  const std::string not_program =
      "the AppImage in the archive is not a program: it begins neither with an ELF header nor "
      "with \"#!\"";
  struct Case {
    const char* name;
    std::string content;
    const char* extend_to;  // truncate -s: a sparse file of that size, tarred with --sparse
    std::string error;      // empty: replaced
  };
  const std::vector<Case> cases = {
      {"ELF",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7) +
           "rest",
       nullptr, ""},
      {"script", "#!/bin/sh\nexit 0\n", nullptr, ""},
      {"a hole at its end", "#!/bin/sh\nexit 0\n", "1M", ""},
      {"not a program", "image bytes", nullptr, not_program},
      {"empty", "", nullptr, not_program},
      {"\"#\" alone", "#", nullptr, not_program},
      {"64 GiB, sparse",
       std::string("\x7f"
                   "ELF",
                   4),
       "64G", cap},
      {"one byte over the cap, sparse", "#!", "536870913", cap},
  };
  const fs::path src = dir_ / "src";
  fs::create_directories(src);
  std::string before = read_file_at(program_);
  for (const Case& c : cases) {
    const fs::path file = src / "Tamsic.AppImage";
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << c.content;
    std::string cmd;
    if (c.extend_to)
      cmd = "truncate -s " + std::string(c.extend_to) + " '" + file.string() + "' && ";
    cmd += "tar -czSf '" + (dir_ / "p.tar.gz").string() + "' -C '" + src.string() +
           "' Tamsic.AppImage";
    ASSERT_EQ(::system(cmd.c_str()), 0) << c.name;
    const size_t kept = named(".tamsic.old-").size();
    auto r = replace_program(program_, dir_ / "p.tar.gz");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      std::string now = read_file_at(program_);
      EXPECT_TRUE(now.starts_with(c.content)) << c.name;
      EXPECT_EQ(now.size(), c.extend_to ? fs::file_size(file) : c.content.size()) << c.name;
      EXPECT_EQ(now.find_first_not_of('\0', c.content.size()), std::string::npos) << c.name;
      expect_moved_aside(before, c.name);
      before = now;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_EQ(read_file_at(program_), before) << c.name;
      EXPECT_EQ(files_beside(), 1u + kept) << c.name;
    }
    EXPECT_TRUE(named(".tamsic.new-").empty()) << c.name;
  }

  // A header that declares more than the cap, whatever data follows it.
  const fs::path tar = dir_ / "declared.tar";
  {
    std::ofstream out(tar, std::ios::binary);
    out << ustar_header("Tamsic.AppImage", 600ull * 1024 * 1024) << "#!/bin/sh\n"
        << std::string(1014, 'x');
  }
  ASSERT_EQ(::system(("gzip -nf '" + tar.string() + "'").c_str()), 0);
  const size_t kept = named(".tamsic.old-").size();
  auto r = replace_program(program_, dir_ / "declared.tar.gz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cap);
  EXPECT_EQ(read_file_at(program_), before);
  EXPECT_EQ(files_beside(), 1u + kept);
}

// A gzip tar that unpacks to more than the cap before its program is refused once that much has
// come out, not after all of it: concatenated gzip members of a megabyte of zeros each, a small
// file for so many zeros.
TEST_F(ReplaceProgram, AnArchiveIsReadNoFurtherThanItsUnpackCap) {
  const fs::path zeros = dir_ / "mib";
  { std::ofstream(zeros, std::ios::binary) << std::string(1 << 20, '\0'); }
  ASSERT_EQ(::system(("gzip -n9f '" + zeros.string() + "'").c_str()), 0);
  const std::string zeros_gz = read_file_at(dir_ / "mib.gz");
  auto member = [&](const std::string& bytes) {
    const fs::path f = dir_ / "member";
    std::ofstream(f, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(::system(("gzip -n9f '" + f.string() + "'").c_str()), 0);
    return read_file_at(dir_ / "member.gz");
  };
  const std::string program = "#!/bin/sh\nexit 0\n";
  auto tail = ustar_header("Tamsic.AppImage", program.size()) + program;
  tail += std::string(512 - program.size(), '\0') + std::string(1024, '\0');
  struct Case {
    const char* name;
    size_t mib_of_zeros;  // the size of the entry before the program
    std::string error;    // empty: replaced
  };
  const std::vector<Case> cases = {
      {"well below the cap", 16, ""},
      {"at the cap", kUnpackCap >> 20,
       "the archive unpacks to more than " + std::to_string(kUnpackCap) + " bytes"},
  };
  for (const Case& c : cases) {
    const fs::path pkg = dir_ / "bomb.tar.gz";
    {
      std::ofstream out(pkg, std::ios::binary | std::ios::trunc);
      out << member(ustar_header("zeros", c.mib_of_zeros << 20));
      for (size_t i = 0; i < c.mib_of_zeros; ++i) out << zeros_gz;
      out << member(tail);
    }
    const std::string before = read_file_at(program_);
    auto r = replace_program(program_, pkg);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(read_file_at(program_), program) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_EQ(read_file_at(program_), before) << c.name;
    }
    EXPECT_TRUE(named(".tamsic.new-").empty()) << c.name;
  }
}

// The sealed bytes are what gets installed, whatever becomes of the downloaded file.
TEST_F(ReplaceProgram, InstallsTheSealedBytesWhateverBecomesOfTheFile) {
  const std::string verified = "#!/bin/sh\necho verified\n";
  auto pkg = package_from_bytes(verified, "bin");
  ASSERT_TRUE(pkg) << pkg.error();
  std::ofstream(pkg->file(), std::ios::binary | std::ios::trunc) << "#!/bin/sh\necho swapped\n";
  UpdaterConfig config;
  config.bundle_type = "unknown";
  auto r = install_update(config, *pkg, program_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file_at(program_), verified);
}

// A quit while the new file is written (the writing thread is not waited for) removes it; the
// program stays as it was. The package is a pipe that the test feeds and never ends.
TEST(ReplaceProgramAtExit, AQuitWhileWritingRemovesTheNewFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it finds the folder the parent made.
  if (!std::getenv("OBX_QUIT_DIR")) {
    std::string made = (fs::temp_directory_path() / "obx-quit-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(made.data()));
    std::ofstream(fs::path(made) / "tamsic", std::ios::binary) << "old program";
    ASSERT_EQ(::mkfifo((fs::path(made) / "package").c_str(), 0600), 0);
    ::setenv("OBX_QUIT_DIR", made.c_str(), 1);
  }
  const fs::path dir = std::getenv("OBX_QUIT_DIR");
  EXPECT_EXIT(
      {
        const fs::path fifo = dir / "package";
        // Held open for reading and writing, the FIFO never ends: the head is read on an open
        // of its own, and the copy on the next one waits for more after the script line.
        const int w = ::open(fifo.c_str(), O_RDWR);
        if (w < 0 || ::write(w, "#!/bin/sh\n", 10) != 10) std::_Exit(3);
        std::thread([&] {
          (void)replace_program(dir / "tamsic", fifo);
          std::_Exit(5);
        }).detach();
        // The copy has begun once the script line has been read out of the FIFO.
        for (int queued = 1; queued > 0;) {
          if (::ioctl(w, FIONREAD, &queued) != 0) std::_Exit(4);
          if (queued > 0) std::this_thread::yield();
        }
        bool fresh = false;
        for (auto& e : fs::directory_iterator(dir))
          fresh |= e.path().filename().string().starts_with(".tamsic.new-");
        if (!fresh) std::_Exit(6);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  ::unsetenv("OBX_QUIT_DIR");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"package", "tamsic"}));
  EXPECT_EQ(read_file_at(dir / "tamsic"), "old program");
  fs::remove_all(dir);
}

TEST(StartsLikeAProgram, TakesAnElfHeaderOrAScriptLine) {
  EXPECT_TRUE(
      starts_like_a_program(std::string("\x7f"
                                        "ELF\x02",
                                        5)));
  EXPECT_TRUE(starts_like_a_program("#!/bin/sh"));
  EXPECT_TRUE(starts_like_a_program("#!"));
  for (std::string head : {std::string("\x7f"
                                       "EL",
                                       3),
                           std::string("ELF"), std::string("#"), std::string(""),
                           std::string(" #!"), std::string("MZ")})
    EXPECT_FALSE(starts_like_a_program(head)) << testing::PrintToString(head);
}

// A full disk while the new file is written leaves the old program byte for byte.
TEST_F(ReplaceProgram, AFullDiskLeavesTheOldProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // In a mount namespace of this test process only, so the host sees nothing.
  const fs::path app = program_.parent_path();
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", app.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  std::ofstream(program_, std::ios::binary) << "old program";
  ::chmod(program_.c_str(), 0755);
  auto pkg = package_from_bytes(std::string(1 << 20, 'x'), "bin");
  ASSERT_TRUE(pkg);
  auto r = replace_program(program_, pkg->file());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("space"), std::string::npos) << r.error();
  EXPECT_EQ(read_file_at(program_), "old program");
  EXPECT_EQ(files_beside(), 1u);
}

TEST(PackageFromBytes, LivesInAPrivateFolderRemovedWithIt) {
  fs::path folder;
  {
    auto pkg = package_from_bytes("bytes", "deb");
    ASSERT_TRUE(pkg);
    folder = pkg->file().parent_path();
    EXPECT_EQ(pkg->file().filename(), "package.deb");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file_at(pkg->file()), "bytes");
  }
  EXPECT_FALSE(fs::exists(folder));
}

// A download's thread is not waited for when the program quits: its folder goes at the exit.
TEST(PackageFromBytes, AFolderStillInUseIsRemovedAtTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it finds the folder the parent made.
  if (!std::getenv("OBX_EXIT_TMPDIR")) {
    std::string made = (fs::temp_directory_path() / "obx-exit-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(made.data()));
    ::setenv("OBX_EXIT_TMPDIR", made.c_str(), 1);
  }
  const fs::path tmp = std::getenv("OBX_EXIT_TMPDIR");
  ::setenv("TMPDIR", tmp.c_str(), 1);
  EXPECT_EXIT(
      {
        auto pkg = package_from_bytes("bytes", "bin");
        if (!pkg || !fs::exists(pkg->file())) std::_Exit(3);
        new Package(std::move(*pkg));  // as a thread that is still downloading holds it
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  ::unsetenv("TMPDIR");
  ::unsetenv("OBX_EXIT_TMPDIR");
  EXPECT_TRUE(fs::is_empty(tmp)) << "left in " << tmp;
  fs::remove_all(tmp);
}

std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The bytes a package was made with are sealed: they can be read by path from other processes,
// but not written, shortened or grown, and their digest is the BLAKE2b-512 that b2sum gives.
TEST(PackageFromBytes, SealsTheBytesAndTakesTheirDigest) {
  const std::string bytes = "!<arch>\ndebian-binary sealed bytes";
  auto pkg = package_from_bytes(bytes, "deb");
  ASSERT_TRUE(pkg) << pkg.error();
  ASSERT_FALSE(pkg->sealed_path().empty());
  EXPECT_EQ(output_of("cat '" + pkg->sealed_path() + "'"), bytes);
  EXPECT_EQ(pkg->size(), bytes.size());
  EXPECT_EQ(output_of("b2sum '" + pkg->file().string() + "'").substr(0, 128), pkg->digest());
  UniqueFd w(::open(pkg->sealed_path().c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(w);
  EXPECT_EQ(::write(w.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(::ftruncate(w.get(), 0), 0);
  EXPECT_NE(::ftruncate(w.get(), 1 << 20), 0);
  EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, w.get(), 0), MAP_FAILED);
  // The downloaded file is the person's to change; the sealed bytes stay.
  std::ofstream(pkg->file(), std::ios::binary | std::ios::trunc) << "other";
  EXPECT_EQ(output_of("cat '" + pkg->sealed_path() + "'"), bytes);
}

// Runs `argv` and gives its exit status (-1: not started or killed).
int run_status(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int wait = 0;
  GError* err = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    nullptr, &wait, &err)) {
    g_clear_error(&err);
    return -1;
  }
  return WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
}

// The privileged command copies the sealed bytes into a folder of its own, checks their digest
// there and hands only that copy to the tool; other bytes at the source are never installed.
TEST(PrivilegedInstall, InstallsACheckedCopyInAFolderOfItsOwn) {
  char tmpl[] = "/tmp/obx-priv-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path tool = dir / "tool";
  // Notes its option, the bytes of the file it got, that file's folder and its mode.
  std::ofstream(tool) << "#!/bin/sh\n"
                      << "printf '%s' \"$1\" > '" << (dir / "option").string() << "'\n"
                      << "cat \"$2\" > '" << (dir / "got").string() << "'\n"
                      << "dirname \"$2\" > '" << (dir / "folder").string() << "'\n"
                      << "stat -c %a \"$(dirname \"$2\")\" > '" << (dir / "mode").string() << "'\n"
                      << "exit \"$(cat '" << (dir / "status").string() << "')\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  const std::string bytes = "!<arch>\ndebian-binary the verified package";
  auto pkg = package_from_bytes(bytes, "deb");
  ASSERT_TRUE(pkg) << pkg.error();
  auto at = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  struct Case {
    const char* name;
    std::string source;  // empty: the sealed bytes
    int tool_status;
    int want;
    bool installed;  // the tool ran on the verified bytes
  };
  const std::vector<Case> cases = {
      {"the sealed bytes", "", 0, 0, true},
      {"the tool fails", "", 2, 2, true},
      {"the tool ends as a mismatch would", "", 65, 1, true},
      {"other bytes", at("other", "!<arch>\ndebian-binary another package"), 0, 65, false},
      {"the verified bytes and more", at("longer", bytes + "more"), 0, 0, true},
      {"fewer bytes", at("shorter", bytes.substr(0, 10)), 0, 65, false},
      {"no source", (dir / "missing").string(), 0, 1, false},
  };
  for (const Case& c : cases) {
    for (const char* f : {"option", "got", "folder", "mode"}) fs::remove(dir / f);
    std::ofstream(dir / "status", std::ios::trunc) << c.tool_status;
    auto argv = privileged_install({"env"}, tool.string(), "-i", *pkg);
    ASSERT_GE(argv.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3),
              (std::vector<std::string>{"env", "/bin/sh", "-c"}));
    EXPECT_EQ(argv.back(), pkg->sealed_path());
    if (!c.source.empty()) argv.back() = c.source;
    EXPECT_EQ(run_status(argv), c.want) << c.name;
    EXPECT_EQ(fs::exists(dir / "got"), c.installed) << c.name;
    if (!c.installed) continue;
    EXPECT_EQ(read_file_at(dir / "option"), "-i") << c.name;
    EXPECT_EQ(read_file_at(dir / "got"), bytes) << c.name;
    EXPECT_EQ(read_file_at(dir / "mode"), "700\n") << c.name;
    std::string folder = read_file_at(dir / "folder");
    folder.pop_back();
    EXPECT_TRUE(folder.starts_with("/tmp/tamsic-install-")) << folder;
    EXPECT_FALSE(fs::exists(folder)) << c.name << ": the copy's folder is removed";
  }
  fs::remove_all(dir);
}

// A sudo that asked for no password runs the command with the password line still unread in its
// input, and may keep the caller's PATH, where a program of the person's own comes first. The
// root step reads neither: the package tool's input holds nothing, and the system's b2sum checks
// the copy.
TEST(PrivilegedInstall, TakesNoInputAndOnlyTheSystemsPrograms) {
  char tmpl[] = "/tmp/obx-root-step-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  fs::create_directories(dir / "bin");
  auto script = [&](const fs::path& f, const std::string& body) {
    std::ofstream(f) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(f, fs::perms::owner_all);
  };
  script(dir / "sudo", "[ \"$1\" = -S ] && shift\nexec \"$@\"");
  for (const char* name : {"b2sum", "mktemp", "head", "rm"})
    script(dir / "bin" / name, std::string("echo ") + name + " >> '" + (dir / "ran").string() +
                                   "'\nexec /usr/bin/" + name + " \"$@\"");
  script(dir / "tool", "cat > '" + (dir / "tool-input").string() + "'\ncat \"$2\" > '" +
                           (dir / "got").string() + "'");
  const std::string bytes = "!<arch>\ndebian-binary the verified package";
  auto pkg = package_from_bytes(bytes, "deb");
  ASSERT_TRUE(pkg) << pkg.error();
  auto argv =
      privileged_install({(dir / "sudo").string(), "-S"}, (dir / "tool").string(), "-i", *pkg);
  // The password written to the runner's input, as the install writes it, with the person's
  // folder first on PATH.
  std::vector<std::string> with_input = {
      "/bin/sh", "-c",
      "printf 'hunter2-secret\\n' | PATH='" + (dir / "bin").string() + "':\"$PATH\" \"$@\"", "sh"};
  with_input.insert(with_input.end(), argv.begin(), argv.end());
  EXPECT_EQ(run_status(with_input), 0);
  EXPECT_EQ(read_file_at(dir / "got"), bytes);
  EXPECT_TRUE(fs::exists(dir / "tool-input"));
  EXPECT_EQ(read_file_at(dir / "tool-input"), "") << "the package tool read the password";
  EXPECT_FALSE(fs::exists(dir / "ran")) << "ran as root: " << read_file_at(dir / "ran");
  fs::remove_all(dir);
}

// When root read other bytes than the verified ones, the install ends there with its own text:
// no password is asked for, no other attempt runs.
TEST(InstallUpdate, OtherBytesAtRootEndTheAttempts) {
  char tmpl[] = "/tmp/obx-swap-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "other.deb") << "!<arch>\ndebian-binary   swapped in";
  auto tool = [&](const std::string& name, const std::string& body) {
    const fs::path f = dir / "bin" / name;
    std::ofstream(f) << "#!/bin/sh\necho \"$0\" >> '" << (dir / "calls").string() << "'\n"
                     << body << "\n";
    fs::permissions(f, fs::perms::owner_all);
  };
  // A pkexec through which another process swapped the source while it waited.
  tool("pkexec",
       "n=$#; i=0; for a; do i=$((i+1)); [ $i -lt $n ] && set -- \"$@\" \"$a\"; done; "
       "shift $n; exec \"$@\" '" +
           (dir / "other.deb").string() + "'");
  tool("zenity", "echo pw");
  tool("kdialog", "echo pw");
  tool("sudo", "exit 0");
  tool("dpkg-deb", "echo 9.9.9");
  tool("dpkg", "exit 0");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
  auto pkg = package_from_bytes("!<arch>\ndebian-binary   the verified package", "deb");
  ASSERT_TRUE(pkg);
  UpdaterConfig config;
  config.bundle_type = "deb";
  config.current = *parse_semver("0.4.0");
  auto installed = install_update(config, *pkg, "/nonexistent");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(),
            "the package that root read is not the one whose signature was checked; nothing was "
            "installed");
  EXPECT_EQ(read_file_at(dir / "calls"), (dir / "bin/dpkg-deb").string() + "\n" +
                                             (dir / "bin/dpkg").string() + "\n" +
                                             (dir / "bin/pkexec").string() + "\n");
  fs::remove_all(dir);
}

// At start, what a killed run left goes: this user's unlocked package folders in the temporary
// folder, and the new files of a replacement beside the program; its old files once the program
// is up. Nothing else: not what a running program holds, not another user's, not links, nor
// other names or kinds.
TEST(SweepUpdateLeftovers, RemovesOnlyUnlockedLeftoversOfThisUser) {
  char tmpl[] = "/tmp/obx-sweep-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path tmp = dir / "tmp";
  const fs::path app = dir / "app";
  const fs::path outside = dir / "outside";
  for (const auto& d : {tmp, app, outside}) fs::create_directories(d);
  const fs::path program = app / "tamsic";
  std::ofstream(program) << "program";
  std::ofstream(outside / "kept") << "kept";
  auto folder = [&](const std::string& name) {
    fs::create_directories(tmp / name);
    std::ofstream(tmp / name / "package.bin") << "left";
  };
  auto file = [&](const fs::path& p) { std::ofstream(p) << "left"; };
  std::vector<UniqueFd> held;
  auto lock = [&](const fs::path& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::flock(fd.get(), LOCK_EX), 0);
    held.push_back(std::move(fd));
  };

  folder("tamsic-update-Ab12Cd");
  folder("tamsic-update-xyz789");
  folder("tamsic-update-Locked");
  lock(tmp / "tamsic-update-Locked");
  folder("tamsic-update-Nested");
  fs::create_directories(tmp / "tamsic-update-Nested/inner");
  folder("tamsic-update-toolong");
  folder("tamsic-update-short");
  folder("tamsic-update-ab.def");
  folder("other-update-Ab12Cd");
  file(tmp / "tamsic-update-AFile1");
  fs::create_directory_symlink(outside, tmp / "tamsic-update-Linked");
  const bool root = ::geteuid() == 0;
  if (root) {
    folder("tamsic-update-Others");
    ASSERT_EQ(::chown((tmp / "tamsic-update-Others").c_str(), 65534, 65534), 0);
  }
  file(app / ".tamsic.new-Ab12Cd");
  file(app / ".tamsic.old-Ab12Cd");
  file(app / ".tamsic.old-Locked");
  lock(app / ".tamsic.old-Locked");
  file(app / ".tamsic.new-Locked");
  lock(app / ".tamsic.new-Locked");
  file(app / ".tamsic.new-long123");
  file(app / ".other.new-Ab12Cd");
  file(app / "tamsic.new-Ab12Cd");
  fs::create_symlink(outside / "kept", app / ".tamsic.new-Linkd1");
  fs::create_directory(app / ".tamsic.old-Folder");
  ASSERT_EQ(::mkfifo((app / ".tamsic.new-Fifo12").c_str(), 0600), 0);

  ::setenv("TMPDIR", tmp.c_str(), 1);
  // A folder in use by this process's own download.
  auto live = package_from_bytes("in use", "bin");
  ASSERT_TRUE(live);
  sweep_update_leftovers(program);
  ::unsetenv("TMPDIR");

  auto names = [](const fs::path& d) {
    std::vector<std::string> n;
    for (auto& e : fs::directory_iterator(d)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  };
  std::vector<std::string> want_tmp = {
      "other-update-Ab12Cd",
      "tamsic-update-AFile1",
      "tamsic-update-Linked",
      "tamsic-update-Locked",
      "tamsic-update-Nested",
      "tamsic-update-ab.def",
      "tamsic-update-short",
      "tamsic-update-toolong",
      live->file().parent_path().filename().string(),
  };
  if (root) want_tmp.push_back("tamsic-update-Others");
  std::sort(want_tmp.begin(), want_tmp.end());
  EXPECT_EQ(names(tmp), want_tmp);
  EXPECT_TRUE(fs::exists(tmp / "tamsic-update-Locked/package.bin"));
  EXPECT_EQ(names(tmp / "tamsic-update-Nested"), std::vector<std::string>{"inner"});
  EXPECT_EQ(read_file_at(live->file()), "in use");
  if (root) {
    EXPECT_TRUE(fs::exists(tmp / "tamsic-update-Others/package.bin"));
  }
  EXPECT_EQ(names(outside), std::vector<std::string>{"kept"});
  // The old files wait for a program that is up: the start's own may yet fail.
  EXPECT_EQ(names(app),
            (std::vector<std::string>{
                ".other.new-Ab12Cd", ".tamsic.new-Fifo12", ".tamsic.new-Linkd1",
                ".tamsic.new-Locked", ".tamsic.new-long123", ".tamsic.old-Ab12Cd",
                ".tamsic.old-Folder", ".tamsic.old-Locked", "tamsic", "tamsic.new-Ab12Cd"}));
  // Up, the program lets go of the old files nobody holds; a restart that still waits holds
  // its own.
  report_program_up(program);
  EXPECT_EQ(names(app), (std::vector<std::string>{
                            ".other.new-Ab12Cd", ".tamsic.new-Fifo12", ".tamsic.new-Linkd1",
                            ".tamsic.new-Locked", ".tamsic.new-long123", ".tamsic.old-Folder",
                            ".tamsic.old-Locked", "tamsic", "tamsic.new-Ab12Cd"}));
  held.clear();
  live = Package();
  fs::remove_all(dir);
}

// A TMPDIR that cannot take a folder sends package folders to /tmp, and the sweep looks there
// too: a folder nobody can write in, and a file.
TEST(SweepUpdateLeftovers, LooksInEveryPlaceAPackageFolderGoes) {
  char file_tmpl[] = "/tmp/obx-not-a-folder-XXXXXX";
  UniqueFd file(::mkstemp(file_tmpl));
  ASSERT_TRUE(file);
  for (const char* tmpdir : {"/proc", static_cast<const char*>(file_tmpl)}) {
    ::setenv("TMPDIR", tmpdir, 1);
    auto live = package_from_bytes("in use", "bin");
    ASSERT_TRUE(live) << tmpdir << ": " << live.error();
    EXPECT_EQ(live->file().parent_path().parent_path(), fs::path("/tmp")) << tmpdir;
    // What a run that was killed left there.
    char left_tmpl[] = "/tmp/tamsic-update-XXXXXX";
    ASSERT_NE(mkdtemp(left_tmpl), nullptr);
    std::ofstream(fs::path(left_tmpl) / "package.bin") << "left";
    sweep_update_leftovers({});
    ::unsetenv("TMPDIR");
    EXPECT_FALSE(fs::exists(left_tmpl)) << tmpdir << ": " << left_tmpl << " was left";
    EXPECT_EQ(read_file_at(live->file()), "in use") << tmpdir;
  }
  ::unlink(file_tmpl);
}

// Polls `done` until it holds or a long time has passed, for effects of other processes.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The old file of a replaced program stays until the new program says it is up; a new program
// that ends first, or is not up within the bound, ends and gives way to the old one, which starts
// with the same arguments and without the watch in its environment. A watcher that is killed
// leaves the old file where it is, for a program that is up to remove.
TEST(StartReplacedProgram, KeepsTheOldFileUntilTheNewProgramIsUp) {
  char tmpl[] = "/tmp/obx-watch-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path program = dir / "prog";
  const fs::path old = dir / ".prog.old-Kept01";
  const fs::path ran = dir / "ran";
  const fs::path stray = dir / "stray";
  // Notes where and how it ran.
  const std::string old_bytes = "#!/bin/sh\nprintf '%s\\n' \"$$\" \"${" +
                                std::string(kWatchVariable) + "-unset}\" \"$@\" > '" +
                                (dir / "ran.tmp").string() + "' && mv '" +
                                (dir / "ran.tmp").string() + "' '" + ran.string() + "'\n";
  const std::string watch = "\"$" + std::string(kWatchVariable) + "\"";
  enum class Old { back, removed, kept };
  struct Case {
    const char* name;
    std::string new_bytes;
    std::chrono::milliseconds bound;
    Old old;
    bool in_place;  // the old program runs in the process that could not start the new one
    int status;     // of the new program: an exit status, or minus the signal that ended it
  };
  const std::chrono::milliseconds minute = kUpBound;
  // Kills every process but this test that holds the old file open: the watcher.
  const std::string kill_watcher =
      "for f in $(find /proc/[0-9]*/fd -lname '" + old.string() +
      "' 2>/dev/null); do p=${f#/proc/}; p=${p%%/*}; [ \"$p\" != " + std::to_string(::getpid()) +
      " ] && kill -9 \"$p\"; done\n";
  const std::vector<Case> cases = {
      {"ends at once", "#!/bin/sh\nexit 7\n", minute, Old::back, false, 7},
      {"says it is up, then ends", "#!/bin/bash\nprintf u >&" + watch + "\nexit 5\n", minute,
       Old::removed, false, 5},
      {"closes the socket and runs on",
       "#!/bin/bash\neval \"exec " + watch + ">&-\"\nexec sleep 600\n", minute, Old::back, false,
       -SIGKILL},
      {"is not up within the bound", "#!/bin/sh\nexec sleep 600\n", std::chrono::milliseconds(300),
       Old::back, false, -SIGKILL},
      {"ends while a child of it holds the socket",
       "#!/bin/sh\nsleep 600 &\necho $! > '" + stray.string() + "'\nexit 3\n", minute, Old::back,
       false, 3},
      {"cannot be started", "#!/nonexistent/interpreter\n", minute, Old::back, true, 0},
      {"ends after its watcher was killed", "#!/bin/sh\n" + kill_watcher + "exit 4\n", minute,
       Old::kept, false, 4},
  };
  for (const Case& c : cases) {
    fs::remove(ran);
    std::ofstream(program, std::ios::trunc) << c.new_bytes;
    std::ofstream(old, std::ios::trunc) << old_bytes;
    fs::permissions(program, fs::perms::owner_all);
    fs::permissions(old, fs::perms::owner_all);
    UniqueFd lock(::open(old.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
      start_replaced_program(program, old, lock.get(), {program.string(), "a b", "c"}, c.bound);
    lock.reset();
    int wait = 0;
    ASSERT_EQ(::waitpid(child, &wait, 0), child) << c.name;
    const int status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -WTERMSIG(wait);
    EXPECT_EQ(status, c.status) << c.name;
    if (c.old == Old::back) {
      ASSERT_TRUE(eventually([&] { return fs::exists(ran); })) << c.name << ": no old program";
      std::istringstream lines(read_file_at(ran));
      std::string pid, env, a, b;
      std::getline(lines, pid);
      std::getline(lines, env);
      std::getline(lines, a);
      std::getline(lines, b);
      EXPECT_EQ(pid == std::to_string(child), c.in_place) << c.name << ": ran as " << pid;
      EXPECT_EQ(env, "unset") << c.name;
      EXPECT_EQ(std::vector<std::string>({a, b}), std::vector<std::string>({"a b", "c"})) << c.name;
      EXPECT_EQ(read_file_at(program), old_bytes) << c.name;
      EXPECT_FALSE(fs::exists(old)) << c.name;
    } else if (c.old == Old::removed) {
      EXPECT_TRUE(eventually([&] { return !fs::exists(old); })) << c.name << ": the old file stays";
      EXPECT_EQ(read_file_at(program), c.new_bytes) << c.name;
      EXPECT_FALSE(fs::exists(ran)) << c.name << ": the old program ran";
    } else {
      // Once nothing holds the old file, no watcher is left to start it.
      UniqueFd held(::open(old.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(held) << c.name;
      EXPECT_TRUE(eventually([&] { return ::flock(held.get(), LOCK_EX | LOCK_NB) == 0; }))
          << c.name << ": the watcher lives on";
      held.reset();
      EXPECT_FALSE(fs::exists(ran)) << c.name << ": the old program ran";
      EXPECT_EQ(read_file_at(program), c.new_bytes) << c.name;
      // A start keeps it; a program that is up lets it go.
      sweep_update_leftovers(program);
      EXPECT_TRUE(fs::exists(old)) << c.name;
      report_program_up(program);
      EXPECT_FALSE(fs::exists(old)) << c.name;
    }
    if (fs::exists(stray)) {
      ::kill(std::stoi(read_file_at(stray)), SIGKILL);
      fs::remove(stray);
    }
  }
  fs::remove_all(dir);
}

TEST(DebianVersion, RanksAsTheUpdateRuleDoesForDpkg) {
  struct Case {
    const char* package;
    const char* running;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"0.5.0", "0.5.0-rc.1", true},      {"0.5.0-rc.1", "0.5.0", false},
      {"0.5.0-rc.2", "0.5.0-rc.1", true}, {"0.5.0-rc.10", "0.5.0-rc.9", true},
      {"0.4.0+1", "0.4.0", true},         {"0.4.0", "0.4.0", false},
      {"0.4.1-alpha", "0.4.0", true},
  };
  for (const Case& c : cases) {
    auto package = parse_semver(c.package);
    auto running = parse_semver(c.running);
    ASSERT_TRUE(package && running) << c.package << " " << c.running;
    EXPECT_EQ(compare_semver_with_build(*package, *running) > 0, c.newer) << c.package;
    const std::string cmd = "dpkg --compare-versions '" + debian_version(*package) + "' gt '" +
                            debian_version(*running) + "'";
    EXPECT_EQ(std::system(cmd.c_str()) == 0, c.newer) << cmd;
  }
  EXPECT_EQ(debian_version(*parse_semver("1.2.3-rc.1+b.7")), "1.2.3~rc.1+b.7");
}

// APPIMAGE reaches every program started from inside an AppImage; it names this program's file
// only when the program runs from inside that image's folder.
TEST(RecordRestartTarget, TakesTheAppImageOnlyForTheProgramInsideIt) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(self.empty());
  struct Case {
    const char* name;
    std::optional<std::string> appdir;
    fs::path expected;
  };
  const fs::path image = "/opt/Other.AppImage";
  const std::vector<Case> cases = {
      {"started from another image", std::string("/tmp/.mount_other"), self},
      {"no image folder", std::nullopt, self},
      {"a folder that only begins like it", self.parent_path().string() + "x", self},
      {"inside the image", self.parent_path().parent_path().string(), image},
      {"inside the image, trailing slash", self.parent_path().string() + "/", image},
  };
  ::setenv("APPIMAGE", image.c_str(), 1);
  for (const Case& c : cases) {
    if (c.appdir)
      ::setenv("APPDIR", c.appdir->c_str(), 1);
    else
      ::unsetenv("APPDIR");
    record_restart_target({"prog"});
    EXPECT_EQ(restart_program(), c.expected) << c.name;
  }
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
  record_restart_target({"prog"});
  EXPECT_EQ(restart_program(), self);
}

// The feed and the package from a peer over TLS, with short limits in place of the shell's.
class UpdaterNetwork : public HttpPeer {
 protected:
  static void SetUpTestSuite() {
    HttpPeer::SetUpTestSuite();
    // The bytes /body?n=300000 sends, signed by the real minisign tool.
    std::ofstream(dir_ / "pkg", std::ios::binary) << std::string(300000, 'b');
    const std::string script =
        "cd '" + dir_.string() +
        "' && minisign -G -W -p key.pub -s key.sec >/dev/null"
        " && minisign -S -s key.sec -m pkg -x pkg.sig -t 'version:0.5.0' >/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0) << "the minisign tool is needed for these tests";
  }

  static std::string base64_of(const std::string& name) {
    std::string text = read_file(name);
    GCharPtr b64(g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size()));
    return b64.get();
  }

  static UpdaterConfig config() {
    UpdaterConfig c;
    c.current = v("0.4.0");
    c.bundle_type = "appimage";
    c.pubkey = base64_of("key.pub");
    c.ca_bundle = (dir_ / "ca.pem").string();
    return c;
  }

  static Release release(const std::string& path) {
    Release r;
    r.version = "0.5.0";
    r.url = url(path);
    r.signature = base64_of("pkg.sig");
    return r;
  }
};

TEST_F(UpdaterNetwork, AFeedThatTricklesEndsAtItsDeadline) {
  UpdaterConfig c = config();
  c.limits.feed_deadline = std::chrono::milliseconds(1500);
  // 20 bytes, one each 200 ms: never silent, done only after the deadline.
  c.feed_url = url("/trickle?len=20&every=200");
  auto slow = feed_check(c);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();

  c.feed_url = url("/status?code=204");
  auto quick = feed_check(c);
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_FALSE(*quick);
}

TEST_F(UpdaterNetwork, APackageMustArriveAtTheLowestRate) {
  UpdaterConfig c = config();
  c.limits.lowest_rate = 1024;
  c.limits.rate_window = std::chrono::seconds(1);
  // Ten bytes a second, never silent for long.
  auto slow = download_update(c, release("/trickle?len=50&every=100"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "fewer than 1024 bytes a second arrived over 1 s");

  // A package that comes at once is not held to the window it did not need.
  c.limits.rate_window = std::chrono::seconds(10);
  auto quick = download_update(c, release("/body?n=300000"));
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(read_file_at(quick->file()), std::string(300000, 'b'));
}

// What the key and the signature say is known before the package: their errors come without the
// package ever being asked for, however large it may be.
TEST_F(UpdaterNetwork, SignatureErrorsComeBeforeThePackageIsAsked) {
  const std::string other = "cd '" + dir_.string() +
                            "' && minisign -G -W -p other.pub -s other.sec >/dev/null"
                            " && minisign -S -s other.sec -m pkg -x other.sig >/dev/null";
  ASSERT_EQ(std::system(other.c_str()), 0);
  const std::string b64_hello = "aGVsbG8=";
  const std::string sig_text = read_file("pkg.sig");
  GCharPtr with_more(g_base64_encode(reinterpret_cast<const guchar*>((sig_text + "more\n").data()),
                                     sig_text.size() + 5));
  struct Case {
    const char* name;
    std::string pubkey, signature;
    const char* error;  // the beginning of the failure's text
  };
  const std::vector<Case> cases = {
      {"signature not base64", config().pubkey, "%%%", "the signature is not valid base64"},
      {"signature not a minisign file", config().pubkey, b64_hello,
       "the signature is not a minisign signature file"},
      {"text after the signature's fourth line", config().pubkey, with_more.get(),
       "the signature is not a minisign signature file"},
      {"signed with another key", config().pubkey, base64_of("other.sig"),
       "The signature was made with another key"},
      {"public key not base64", "RWT???", base64_of("pkg.sig"),
       "the public key is not valid base64"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    UpdaterConfig c = config();
    c.pubkey = cases[i].pubkey;
    Release r = release("/body?n=300000&case=" + std::to_string(i));
    r.signature = cases[i].signature;
    auto got = download_update(c, r);
    ASSERT_FALSE(got) << cases[i].name;
    EXPECT_TRUE(got.error().starts_with(cases[i].error)) << cases[i].name << ": " << got.error();
  }
  // The same package with its own signature is asked for, so the peer's record shows requests.
  auto good = download_update(config(), release("/body?n=300000&case=good"));
  ASSERT_TRUE(good) << good.error();

  HttpClient client(options());
  auto hits = get(client, url("/secure-hits"));
  ASSERT_TRUE(hits) << hits.error();
  auto body = read_body_capped(*hits, 1 << 20);
  ASSERT_TRUE(body) << body.error();
  EXPECT_NE(body->find("GET /body?n=300000&case=good"), std::string::npos) << *body;
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(body->find("case=" + std::to_string(i) + "\""), std::string::npos)
        << cases[i].name << " asked for the package: " << *body;
}

}  // namespace
}  // namespace platform
