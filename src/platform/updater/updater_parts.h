// What the updater's steps share: file helpers, the temporary places, the files in use that an
// exit removes, and the old file that a replacement keeps for the restart. Internal to the
// updater component.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"
#include "platform/http/http_client.h"
#include "platform/updater/updater.h"

namespace platform::updater_parts {

namespace fs = std::filesystem;

std::string errno_text(int err);
Result<void> write_all(int fd, std::string_view bytes);
void sync_folder(const fs::path& folder);

// A peer that connects nowhere or stops sending ends either request.
HttpOptions http_options(const UpdaterConfig& config);

inline constexpr std::string_view kFolderPrefix = "tamsic-update-";

// Package folders that exist now, each with the lock that keeps a start's sweep away from it. A
// download runs on a thread that a quit does not wait for, so what it leaves goes when the
// process exits. These lists are never destroyed: such a thread may still use them then.
extern std::mutex g_folders_mutex;
extern std::vector<std::pair<fs::path, UniqueFd>>& g_folders;  // guarded by g_folders_mutex
// Files being written in a program's place. The writing thread is not waited for either.
extern std::mutex g_fresh_mutex;
extern std::vector<fs::path>& g_fresh;  // guarded by g_fresh_mutex
// Has the process's exit remove what the two lists hold.
void remove_live_files_at_exit();

// Takes the lock of something just made, for as long as it is in use. A sweep removes only what
// it can lock; one that came between the making and the lock has removed it (no links left).
bool lock_made(int fd);
// The usual temporary places, in the order a package folder is tried in.
std::vector<std::string> temp_places();
// A private folder of mode 0700 in the first of the usual temporary places that works, locked.
std::optional<fs::path> make_private_folder();
void remove_private_folder(const fs::path& folder);

// The names of what a replacement of `program` makes beside it.
std::string fresh_prefix(const fs::path& program);
std::string old_prefix(const fs::path& program);

// Removes the old files a replacement of `program` kept beside it that nobody holds.
void sweep_old_files(const fs::path& program);

// The old file of a replaced program, beside it until the program has started again.
struct MovedAside {
  fs::path program;
  fs::path old;
  UniqueFd lock;  // on the old file, which keeps a sweep away; it goes with an exec
};
extern std::mutex g_aside_mutex;
extern std::optional<MovedAside>& g_aside;  // guarded by g_aside_mutex

// A whole file mapped read-only, for checks that need every byte at once.
class Mapped {
 public:
  explicit Mapped(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    size_ = size_t(st.st_size);
    if (size_ == 0) {
      ok_ = true;
      return;
    }
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return;
    data_ = p;
    ok_ = true;
  }
  ~Mapped() {
    if (data_) ::munmap(data_, size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  bool ok() const { return ok_; }
  std::string_view bytes() const {
    return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  bool ok_ = false;
};

}  // namespace platform::updater_parts
