// Replacing the program's own file with a package: the file itself or the AppImage in a gzip tar.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string>

#include "platform/updater/updater.h"
#include "platform/updater/updater_parts.h"

namespace platform {

namespace fs = std::filesystem;
using namespace updater_parts;

namespace {

std::string too_large_entry() {
  return "the AppImage in the archive is larger than " + std::to_string(kPackageCap) + " bytes";
}

std::string archive_failure(struct archive* a) {
  return archive_error_string(a) ? archive_error_string(a) : "cannot read the archive";
}

// A small package can unpack to terabytes of zeros; reading stops at kUnpackCap.
Result<void> check_unpacked(struct archive* a) {
  if (archive_filter_bytes(a, 0) > la_int64_t(kUnpackCap))
    return fail("the archive unpacks to more than " + std::to_string(kUnpackCap) + " bytes");
  return {};
}

// Reads past an entry's data here, a block at a time: the next header would skip it in one go,
// however much there is.
Result<void> skip_archive_entry(struct archive* a) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    if (auto c = check_unpacked(a); !c) return c;
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return fail(archive_failure(a));
  }
}

// The entry's data at its offsets (holes stay holes), at most kPackageCap bytes in all, and the
// file as long as the entry says, a hole at its end included.
Result<void> write_archive_entry(struct archive* a, struct archive_entry* entry, int fd) {
  const bool sized = archive_entry_size_is_set(entry);
  const la_int64_t declared = archive_entry_size(entry);
  const la_int64_t cap = la_int64_t(kPackageCap);
  if (sized && (declared < 0 || declared > cap)) return fail(too_large_entry());
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    if (auto c = check_unpacked(a); !c) return c;
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(archive_failure(a));
    if (offset < 0 || size > kPackageCap || offset > cap - la_int64_t(size))
      return fail(too_large_entry());
    if (::lseek(fd, offset, SEEK_SET) < 0) return fail(errno_text(errno));
    if (auto w = write_all(fd, std::string_view(static_cast<const char*>(buf), size)); !w) return w;
  }
  if (sized && ::ftruncate(fd, declared) != 0) return fail(errno_text(errno));
  return {};
}

// What was written in the program's place must be able to start, or the shell could not be
// started again.
Result<void> check_starts_like_a_program(int fd, std::string_view what) {
  char head[4] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 0) return fail(errno_text(errno));
  if (!starts_like_a_program(std::string_view(head, size_t(n))))
    return fail(std::string(what) +
                " is not a program: it begins neither with an ELF header nor with \"#!\"");
  return {};
}

Result<void> copy_file_into(const fs::path& from, int fd) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(errno_text(errno));
  std::array<char, 1 << 16> buf;
  while (true) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) return {};
    if (auto w = write_all(fd, std::string_view(buf.data(), size_t(n))); !w) return w;
  }
}

std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 6; ++i) s += kAlphabet[size_t(g_random_int_range(0, int(kAlphabet.size())))];
  return s;
}

// Renames `fresh` over `program`; the old file stays beside it as moved aside. A hard link keeps
// the program's name taken throughout; where there are none (a FAT stick), the old file is moved
// first.
Result<void> put_in_place(const fs::path& program, const fs::path& fresh) {
  std::lock_guard lock(g_aside_mutex);
  // An old file kept by an earlier replacement is older than the one replaced now.
  if (g_aside && g_aside->program == program) {
    ::unlink(g_aside->old.c_str());
    g_aside.reset();
  }
  UniqueFd held(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!held) return fail(errno_text(errno));
  // Whoever else holds it keeps a sweep away as well.
  (void)::flock(held.get(), LOCK_EX | LOCK_NB);
  fs::path old;
  for (int attempt = 0; attempt < 8 && old.empty(); ++attempt) {
    fs::path name = program.parent_path() / (old_prefix(program) + random_suffix());
    if (::link(program.c_str(), name.c_str()) == 0)
      old = std::move(name);
    else if (errno != EEXIST)
      break;
  }
  if (!old.empty()) {
    if (::rename(fresh.c_str(), program.c_str()) != 0) {
      const int err = errno;
      ::unlink(old.c_str());
      return fail(errno_text(err));
    }
  } else {
    fs::path name = program.parent_path() / (old_prefix(program) + random_suffix());
    if (::renameat2(AT_FDCWD, program.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0)
      return fail(errno_text(errno));
    if (::rename(fresh.c_str(), program.c_str()) != 0) {
      const int err = errno;
      ::rename(name.c_str(), program.c_str());
      return fail(errno_text(err));
    }
    old = std::move(name);
  }
  g_aside = MovedAside{program, std::move(old), std::move(held)};
  return {};
}

}  // namespace

bool starts_like_a_program(std::string_view head) {
  return head.starts_with(
             "\x7f"
             "ELF") ||
         head.starts_with("#!");
}

Result<void> replace_program(const fs::path& program, const fs::path& package_file) {
  struct stat old {};
  if (::stat(program.c_str(), &old) != 0) return fail(errno_text(errno));
  remove_live_files_at_exit();
  UniqueFd fd;
  fs::path fresh;
  for (int attempt = 0; attempt < 3 && !fd; ++attempt) {
    std::string tmpl = program.parent_path() / (fresh_prefix(program) + "XXXXXX");
    std::lock_guard lock(g_fresh_mutex);
    UniqueFd made(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!made) return fail(errno_text(errno));
    if (!lock_made(made.get())) continue;
    g_fresh.push_back(tmpl);
    fresh = tmpl;
    fd = std::move(made);
  }
  if (!fd) return fail("cannot make a file beside the program");
  auto written = [&]() -> Result<void> {
    unsigned char head[3] = {0, 0, 0};
    {
      UniqueFd in(::open(package_file.c_str(), O_RDONLY | O_CLOEXEC));
      if (!in) return fail(errno_text(errno));
      if (::read(in.get(), head, 3) < 0) return fail(errno_text(errno));
    }
    if (head[0] == 0x1f && head[1] == 0x8b && head[2] == 0x08) {
      struct archive* a = archive_read_new();
      archive_read_support_filter_gzip(a);
      archive_read_support_format_tar(a);
      Result<void> r = fail("binary for the current target not found in the archive");
      if (archive_read_open_filename(a, package_file.c_str(), 1 << 16) != ARCHIVE_OK) {
        r = fail(archive_failure(a));
      } else {
        struct archive_entry* entry = nullptr;
        int h;
        while ((h = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
          const fs::path name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
          if (archive_entry_filetype(entry) == AE_IFREG && name.extension() == ".AppImage") {
            r = write_archive_entry(a, entry, fd.get());
            break;
          }
          if (auto skipped = skip_archive_entry(a); !skipped) {
            r = std::move(skipped);
            break;
          }
        }
        if (h != ARCHIVE_OK && h != ARCHIVE_EOF) r = fail(archive_failure(a));
      }
      archive_read_free(a);
      if (!r) return r;
      if (auto p = check_starts_like_a_program(fd.get(), "the AppImage in the archive"); !p)
        return p;
    } else {
      if (auto c = copy_file_into(package_file, fd.get()); !c) return c;
      if (auto p = check_starts_like_a_program(fd.get(), "the package"); !p) return p;
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(errno_text(errno));
    if (::fsync(fd.get()) != 0) return fail(errno_text(errno));
    return {};
  }();
  {
    // A quit that came meanwhile has removed the new file: the program stays as it is.
    std::lock_guard lock(g_fresh_mutex);
    const bool kept = std::find(g_fresh.begin(), g_fresh.end(), fresh) != g_fresh.end();
    if (written && !kept) written = fail("the program is quitting");
    if (written) written = put_in_place(program, fresh);
    if (!written && kept) ::unlink(fresh.c_str());
    std::erase(g_fresh, fresh);
  }
  // The lock goes with the new file's name.
  fd.reset();
  if (!written) return written;
  sync_folder(program.parent_path());
  return {};
}

}  // namespace platform
