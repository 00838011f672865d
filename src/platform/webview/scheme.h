// Custom URI schemes served by the shell. The handler is called on the main thread and answers
// through a responder that any thread may answer, once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct SchemeRequest {
  std::string method;
  std::string uri;
};

struct SchemeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct PendingSchemeRequest;

// Answers one scheme request. Copyable; the first answer counts, later ones are ignored. The
// WebKit call is made on the main thread and skipped when the request's web view is gone.
class SchemeResponder {
 public:
  explicit SchemeResponder(std::shared_ptr<PendingSchemeRequest> pending)
      : pending_(std::move(pending)) {}
  void respond(SchemeAnswer answer) const;

 private:
  std::shared_ptr<PendingSchemeRequest> pending_;
};

using SchemeHandler = std::function<void(SchemeRequest request, SchemeResponder responder)>;

}  // namespace platform
