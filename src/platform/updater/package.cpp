// A downloaded package: its private folder, and the sealed copy of its bytes that every later
// step reads.
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/updater/minisign.h"
#include "platform/updater/updater.h"
#include "platform/updater/updater_parts.h"

namespace platform {

namespace fs = std::filesystem;
using namespace updater_parts;

// Moving out empties the source's folder, file and size, so the source's destructor later removes
// nothing; the digest is copied as it stands.
Package::Package(Package&& o) noexcept
    : folder_(std::exchange(o.folder_, {})),
      file_(std::exchange(o.file_, {})),
      sealed_(std::move(o.sealed_)),
      blake2b_(o.blake2b_),
      size_(std::exchange(o.size_, 0)) {}

Package& Package::operator=(Package&& o) noexcept {
  if (this != &o) {
    // The package this one held moves into `gone`, whose destructor removes its old private folder
    // when the block ends.
    Package gone(std::move(*this));
    folder_ = std::exchange(o.folder_, {});
    file_ = std::exchange(o.file_, {});
    sealed_ = std::move(o.sealed_);
    blake2b_ = o.blake2b_;
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

Package::~Package() {
  // A moved-from or never-filled package has an empty folder, so nothing is removed for it.
  if (!folder_.empty()) remove_private_folder(folder_);
}

std::string Package::sealed_path() const {
  // Before seal() succeeds there is no sealed copy, and the path is empty.
  if (!sealed_) return {};
  // Through this process's own entry: other processes open it by the same path.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(sealed_.get());
}

std::string Package::digest() const {
  // The 64-byte BLAKE2b hash becomes 128 hex characters, plus the terminator sodium_bin2hex
  // writes.
  std::array<char, 2 * 64 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), blake2b_.data(), blake2b_.size());
  return hex.data();
}

Result<void> Package::seal() {
  // O_NOFOLLOW and the S_ISREG check refuse a symlink or anything but a regular file, and
  // O_NONBLOCK keeps the open from waiting on a FIFO.
  UniqueFd in(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("the downloaded package is not a file");
  UniqueFd mem(::memfd_create("tamsic-package", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem) return fail(errno_text(errno));
  std::array<char, 1 << 16> buf;
  size_t total = 0;
  while (true) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) break;
    total += size_t(n);
    // The total is checked before the chunk is written, so the copy never holds more than
    // kPackageCap bytes.
    if (total > kPackageCap)
      return fail("the update package is larger than " + std::to_string(kPackageCap) + " bytes");
    if (auto w = write_all(mem.get(), std::string_view(buf.data(), size_t(n))); !w) return w;
  }
  // Once sealed, the memory file can no longer shrink, grow or change, and F_SEAL_SEAL keeps those
  // seals from being lifted.
  if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0)
    return fail("cannot seal the package: " + errno_text(errno));
  // Taken after the seal: what was written before it is not what counts.
  Mapped whole(mem.get());
  if (!whole.ok()) return fail("cannot read the sealed package");
  MinisignHasher hasher;
  hasher.update(whole.bytes());
  blake2b_ = hasher.finish();
  size_ = whole.bytes().size();
  // sealed_ is set only here, after hashing, so a failed seal leaves the package without a sealed
  // copy.
  sealed_ = std::move(mem);
  return {};
}

Result<Package> package_from_bytes(std::string_view bytes, std::string_view extension) {
  auto folder = make_private_folder();
  if (!folder) return fail("failed to create temporary directory");
  Package p;
  p.folder_ = *folder;
  p.file_ = *folder / ("package." + std::string(extension));
  // O_EXCL refuses an existing entry, and the file is readable only by its owner.
  UniqueFd fd(::open(p.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_text(errno));
  // On any early return `p` is destroyed, which removes the new private folder with whatever was
  // written.
  if (auto w = write_all(fd.get(), bytes); !w) return std::move(w).take_error();
  if (auto s = p.seal(); !s) return std::move(s).take_error();
  return p;
}

}  // namespace platform
