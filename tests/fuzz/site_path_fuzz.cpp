// The site's path rules: whatever a request path says, the file it names lies inside the root.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "protocol/site_files.h"

namespace {

// A small site: files, a folder with an index, and links out of the root and within it.
const std::filesystem::path& site_root() {
  static const std::filesystem::path root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "obx-fuzz-site-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::filesystem::path base = tmpl;
    std::filesystem::create_directories(base / "app/sub");
    std::filesystem::create_directories(base / "outside");
    for (const char* f : {"app/index.html", "app/a.js", "app/sub/index.html", "outside/x"})
      std::ofstream(base / f) << "x";
    std::filesystem::create_symlink(base / "outside", base / "app/out");
    std::filesystem::create_symlink("sub/index.html", base / "app/in");
    static const std::filesystem::path kept = base;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(kept, ec);
    });
    return std::filesystem::canonical(base / "app");
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& root = site_root();
  auto file = obx::site_file_for_path(root, obx::fuzz::text_of(data, size));
  if (file) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(*file, ec);
    if (!ec) {
      auto rel = real.lexically_relative(root);
      obx::fuzz::check(!rel.empty() && *rel.begin() != "..", "a site file lies inside the root");
    }
    (void)obx::content_type_for(*file);
  }
  return 0;
}
