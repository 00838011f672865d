// Which document of a web view may make page command calls, and the origin its calls carry.
// The UI process learns the committed address from the view's load commits; after each commit
// the web process names the document that became current in the main frame (a new one, or one
// shown again from the back/forward cache). Only that document's calls are taken, with the
// origin of the committed address, so a page cannot borrow the origin of a load that has only
// just started, nor keep calling once its window has moved on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct PageOrigin {
  std::string scheme;  // lower case; "" when the address does not parse
  std::string host;    // lower case; "" when none
  std::string origin;  // "scheme://host[:port]", or "null" for an opaque origin
};

// The origin of a document address. Addresses without a host (data:, about:, blob:, file:) and
// addresses that do not parse have the opaque origin "null".
PageOrigin origin_of(std::string_view uri);

class DocumentTracker {
 public:
  enum class Verdict {
    admit,   // the call comes from the committed document
    wait,    // the web process has not yet named the committed document: ask again later
    refuse,  // the call comes from another document, or nothing is committed
  };

  // A load committed at `uri`; the document it shows is not known yet.
  void commit(std::string_view uri);
  // The web process names `document` (shown at `document_uri`) as the current one. Ignored
  // before the first commit and when the address's origin is not the committed one.
  void announce(uint64_t document, std::string_view document_uri);
  Verdict judge(uint64_t document, std::string_view document_uri) const;

  // Counts commits; 0 before the first.
  uint64_t generation() const { return generation_; }
  const PageOrigin& origin() const { return origin_; }

 private:
  uint64_t generation_ = 0;
  PageOrigin origin_;
  std::optional<uint64_t> document_;
};

}  // namespace platform
