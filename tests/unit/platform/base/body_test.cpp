#include "platform/base/body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace platform {
namespace {

// Larger than every copy buffer, and not a whole number of pages.
std::string pattern_bytes() {
  std::string bytes(1024 * 1024 + 4099, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) >> 3);
  return bytes;
}

UniqueFd memfd() {
  return UniqueFd(::memfd_create("body-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
}

std::string read_whole(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "<fstat failed>";
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n <= 0) return "<pread failed>";
    done += static_cast<size_t>(n);
  }
  return out;
}

class TempFile {
 public:
  TempFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "body-test-XXXXXX").string();
    UniqueFd fd(::mkstemp(tmpl.data()));
    path_ = tmpl;
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  UniqueFd open(int flags) const { return UniqueFd(::open(path_.c_str(), flags | O_CLOEXEC)); }

 private:
  std::string path_;
};

// Each destination makes the copy take another way: a memfd another memfd (the kernel copies
// within one file system), a file on disk (across file systems), a file in append mode (no
// kernel copy takes that, so the bytes go through a buffer). Every way must write the same
// bytes at the destination's offset.
TEST(BodyWriteTo, EveryKindOfDestinationGetsTheBytesAtItsOffset) {
  const std::string bytes = pattern_bytes();
  auto body = [&] {
    UniqueFd src = memfd();
    EXPECT_EQ(::write(src.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return Body::from_fd(std::move(src), bytes.size());
  }();
  TempFile file;
  TempFile appended;
  TempFile empty;
  struct Case {
    const char* what;
    UniqueFd dst;
    std::string before;
  };
  Case cases[] = {
      {"memfd", memfd(), "head"},
      {"file", file.open(O_RDWR | O_TRUNC), "head"},
      {"file in append mode", appended.open(O_RDWR | O_TRUNC | O_APPEND), "head"},
      {"empty file", empty.open(O_RDWR | O_TRUNC), ""},
  };
  for (Case& c : cases) {
    ASSERT_TRUE(c.dst) << c.what;
    ASSERT_EQ(::write(c.dst.get(), c.before.data(), c.before.size()),
              static_cast<ssize_t>(c.before.size()));
    auto written = body.write_to(c.dst.get());
    ASSERT_TRUE(written) << c.what << ": " << written.error();
    EXPECT_TRUE(read_whole(c.dst.get()) == c.before + bytes) << c.what;
    // The body's own descriptor is read by offset: a second copy gives the same bytes again.
    ASSERT_TRUE(body.write_to(c.dst.get())) << c.what;
    EXPECT_TRUE(read_whole(c.dst.get()) == c.before + bytes + bytes) << c.what;
  }
}

TEST(BodyCopyFromFd, CopiesAFileIntoASealedMemfd) {
  const std::string bytes = pattern_bytes();
  TempFile file;
  UniqueFd fd = file.open(O_RDWR | O_TRUNC);
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The copy starts at offset 0 whatever the descriptor's own offset is.
  auto copied = Body::copy_from_fd(fd.get(), bytes.size());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->size(), bytes.size());
  EXPECT_TRUE(read_whole(copied->fd()) == bytes);
  int seals = ::fcntl(copied->fd(), F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);

  auto short_file = Body::copy_from_fd(fd.get(), bytes.size() + 1);
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error(), "copy: source ended early");
}

}  // namespace
}  // namespace platform
