// Internal to the HTTP server: what it reads of its sockets and writes to them past the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/http/http_server.h"

namespace platform {

// The bytes of answers that the peer has acknowledged on this connection so far: they grow
// while the client reads, however slowly, and stand still when it reads nothing.
uint64_t bytes_taken(int fd);
// The bytes written to the socket that the peer has not acknowledged yet.
int bytes_unsent(int fd);

// An answer as the library would write it, closing the connection.
std::string answer_bytes(unsigned status, const HttpHeaders& headers,
                         const std::optional<std::string>& body);

// libmicrohttpd (0.9.75) takes no answer while a body is still arriving, and a chunked body
// that runs past the limit may never end. Such an answer is written to the socket here, on the
// connection's own thread, the write side is shut, and what the client still sends is drained
// for a moment so that closing does not reset the connection before the client has read the
// answer.
void write_past_library(int fd, const std::string& out);

// The default answer to a body cut short by the server, while the connection's thread waits for
// body bytes and writes nothing. The answer is tiny: the socket takes it whole or not at all.
void send_stalled(int fd);

}  // namespace platform
