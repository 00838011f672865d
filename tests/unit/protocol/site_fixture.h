// A temporary site folder with the odd names that the path rules care about.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace obx::testing {

class TempSite {
 public:
  TempSite() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "obx-site-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    top_ = tmpl;
    root_ = top_ / "site";
    std::filesystem::create_directories(root_);
  }
  ~TempSite() {
    std::error_code ec;
    std::filesystem::remove_all(top_, ec);
  }
  TempSite(const TempSite&) = delete;
  TempSite& operator=(const TempSite&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& top() const { return top_; }

  // Writes `bytes` to `rel` under the site folder (or under the temporary folder when
  // `outside`), making the folders on the way.
  void write(const std::filesystem::path& rel, std::string_view bytes, bool outside = false) {
    auto p = (outside ? top_ : root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }
  void mkdir(const std::filesystem::path& rel) { std::filesystem::create_directories(root_ / rel); }
  void symlink(const std::filesystem::path& target, const std::filesystem::path& rel) {
    std::filesystem::create_symlink(target, root_ / rel);
  }
  void fifo(const std::filesystem::path& rel) {
    if (::mkfifo((root_ / rel).c_str(), 0600) != 0) std::abort();
  }

 private:
  std::filesystem::path top_;
  std::filesystem::path root_;
};

}  // namespace obx::testing
