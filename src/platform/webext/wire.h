// The messages between the web-process extension and the UI process that carry page commands.
// Both sides include this header, so a change here changes the protocol number too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::wire {

// Handed to the extension as its initialization data ("(u)"); an extension built for another
// number rejects every call instead of misreading messages.
inline constexpr uint32_t kProtocol = 2;

// The page-side function, defined on the window of every main frame.
inline constexpr const char* kInvokeName = "__ombrixInvoke";

// Extension -> view: a document became the current one of the main frame (created, or shown
// again from the back/forward cache). Parameters "(ts)": document key, document address.
inline constexpr const char* kDocumentMessage = "tamsic-document/1";

// Extension -> view, answered with a reply: one command call. Parameters kCallType:
//   t  document key          s  document address     s  command
//   y  body kind (BodyKind)  s  JSON argument text ("" unless kind is none)
//   a(ss) request headers    ay inline body          h  descriptor index (-1: none)
//   t  descriptor body size
inline constexpr const char* kCallMessage = "tamsic-invoke/1";
inline constexpr const char* kCallType = "(tssysa(ss)ayht)";

// json_fd: the argument text itself is larger than kInlineLimit and travels as a sealed memfd
// (the JSON text parameter is then ""), so that the view's main thread never copies or checks it.
enum class BodyKind : uint8_t { none = 0, inline_bytes = 1, fd_bytes = 2, json_fd = 3 };

// View -> extension, the reply to a call. Parameters kReplyType:
//   y  answer kind (AnswerKind)  s  JSON text or error text   ay inline bytes
//   h  descriptor index (-1: none)                           t  descriptor body size
inline constexpr const char* kReplyName = "tamsic-answer/1";
inline constexpr const char* kReplyType = "(ysayht)";

enum class AnswerKind : uint8_t { json = 0, inline_bytes = 1, fd_bytes = 2, error = 3 };

// Extension -> view: the extension closed the descriptors of this many answers (parameters
// "(u)"). The view keeps only a few answer descriptors in flight per page and sends the others
// as these come back.
inline constexpr const char* kReleasedMessage = "tamsic-released/1";

// Bodies up to this size travel inside the message; larger ones as a sealed memfd, which costs
// a few system calls but no copies through the message channel.
inline constexpr size_t kInlineLimit = 64 * 1024;

}  // namespace platform::wire
