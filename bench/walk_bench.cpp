// The cost of reaching a file below a folder grant. obx_read_file and obx_stat of a 4 KiB file
// granted on its own (opened by its name), below a folder grant (the kernel's beneath-lookup)
// and below a folder grant through an absolute link that names a place inside it (the walk by
// steps), next to a plain open, fstat and read of the same file in the same run; and
// obx_write_file below a folder grant next to the same temporary file, fsync and rename done by
// hand without the folder's sync. Prints calls per second and the ratios to the plain calls.
//   walk_bench [--calls N]   (reads and stats: N each, 20000 by default; writes: N / 50)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "files/file_commands.h"
#include "files/grants.h"

namespace {

namespace fs = std::filesystem;

double per_second(int calls, const std::function<bool()>& call) {
  // A first round to warm the caches, untimed.
  for (int i = 0; i < calls / 10 + 1; ++i) call();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!call()) {
      std::fprintf(stderr, "walk_bench: a call failed\n");
      std::exit(1);
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return calls / took.count();
}

bool plain_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  char buf[8192];
  bool ok = ::fstat(fd, &st) == 0 && ::read(fd, buf, sizeof buf) == st.st_size;
  ::close(fd);
  return ok;
}

// The atomic write as it was done before the folder was synced after the rename.
bool write_without_folder_sync(const std::string& folder, const std::string& bytes) {
  const std::string temp = folder + "/.plain.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(temp.c_str(), (folder + "/plain.bin").c_str()) == 0;
}

std::string header_of(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 20000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
  }
  if (calls < 50) {
    std::fprintf(stderr, "walk_bench: --calls takes a whole number from 50\n");
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "walk-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  const fs::path folder = root / "granted";
  const fs::path own = root / "own";
  fs::create_directories(folder / "sub");
  fs::create_directories(own);
  const std::string bytes(4096, 'b');
  for (const fs::path& p : {folder / "sub" / "f.bin", own / "f.bin"}) {
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  fs::create_symlink(folder / "sub", folder / "absolute");

  obx::Grants grants;
  obx::grant_folder(grants, folder.string());
  obx::grant_file(grants, (own / "f.bin").string());
  const std::string by_name = (own / "f.bin").string();
  const std::string beneath = (folder / "sub" / "f.bin").string();
  const std::string by_steps = (folder / "absolute" / "f.bin").string();
  auto read = [&](const std::string& p) {
    return [&grants, p] { return static_cast<bool>(obx::obx_read_file(grants, p)); };
  };
  auto stat = [&](const std::string& p) {
    return [&grants, p] {
      auto r = obx::obx_stat(grants, p);
      return r && r->is_object();
    };
  };

  const double plain = per_second(calls, [&] { return plain_read(by_name); });
  std::printf("reads of a 4 KiB file, %d each (calls/s, ratio to the plain open+fstat+read):\n",
              calls);
  std::printf("  plain            %10.0f  1.00\n", plain);
  for (const auto& [what, path] :
       {std::pair{"granted by name", by_name}, std::pair{"below the folder", beneath},
        std::pair{"through a link", by_steps}}) {
    const double r = per_second(calls, read(path));
    const double s = per_second(calls, stat(path));
    std::printf("  %-16s %10.0f  %.2f   stat %10.0f  %.2f\n", what, r, r / plain, s, s / plain);
  }

  const int writes = calls / 50;
  const platform::Body body = platform::Body::from_bytes(bytes);
  const double plain_w =
      per_second(writes, [&] { return write_without_folder_sync(folder.string(), bytes); });
  const std::string target = (folder / "sub" / "w.bin").string();
  const double synced = per_second(writes, [&] {
    return static_cast<bool>(
        obx::obx_write_file(grants, &body, {{"x-obx-path", header_of(target)}}));
  });
  std::printf("writes of 4 KiB, %d each (calls/s, ratio to temporary file+fsync+rename):\n",
              writes);
  std::printf("  without the folder sync %8.0f  1.00\n", plain_w);
  std::printf("  writeFile, folder synced %7.0f  %.2f\n", synced, synced / plain_w);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
