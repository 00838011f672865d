// File-system errors of the file commands and the texts pages see for them.
#pragma once

#include <string>

namespace obx {

// A file-system error: a system error number, or a message of the shell's own file routines
// (errnum 0).
struct IoError {
  int errnum = 0;
  std::string message;
};
IoError os_error(int errnum);
// The text a page sees, with the not_found or permission_denied code where one applies.
std::string io_error_text(const IoError& error);

}  // namespace obx
