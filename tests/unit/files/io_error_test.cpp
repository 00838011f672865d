/*
 * These tests check io_error_text. ENOENT gets a "not_found:" prefix, and EACCES and EPERM get
 * "permission_denied:". Other OS errors show the system message with its number. An IoError with
 * code 0 gives only its own text.
 */
#include "files/io_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

namespace obx {
namespace {

TEST(IoErrorText, CodesNotFoundAndPermissionErrors) {
  struct Case {
    IoError error;
    std::string text;
  };
  const Case cases[] = {
      {os_error(ENOENT), "not_found: No such file or directory (os error 2)"},
      {os_error(EACCES), "permission_denied: Permission denied (os error 13)"},
      {os_error(EPERM), "permission_denied: Operation not permitted (os error 1)"},
      {os_error(ENOTDIR), "Not a directory (os error 20)"},
      {os_error(ENOSPC), "No space left on device (os error 28)"},
      {IoError{0, "failed to write whole buffer"}, "failed to write whole buffer"},
  };
  for (const Case& c : cases) EXPECT_EQ(io_error_text(c.error), c.text);
}

}  // namespace
}  // namespace obx
