/*
 * Turns an IoError into the text a page sees: the system's description and number, or the shell's
 * own message, prefixed with a code where the number has one.
 */
#include "files/io_error.h"

#include <errno.h>
#include <string.h>

namespace obx {

IoError os_error(int errnum) {
  return IoError{errnum, {}};
}

std::string io_error_text(const IoError& error) {
  std::string own;
  if (error.errnum == 0) {
    own = error.message;
  } else {
    char buf[256];
    own = std::string(strerror_r(error.errnum, buf, sizeof buf)) + " (os error " +
          std::to_string(error.errnum) + ")";
  }
  // With errnum 0 no case matches, so an own message never gets a code.
  switch (error.errnum) {
    case ENOENT:
      return "not_found: " + own;
    case EACCES:
    case EPERM:
      return "permission_denied: " + own;
    default:
      return own;
  }
}

}  // namespace obx
