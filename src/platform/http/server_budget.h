// Internal to the HTTP server: the one budget that all bodies being received share, and the
// growth of a kept body within it.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace platform {

// The bytes of all bodies being received at once. Every request with a body asks it, so it
// takes no lock.
class BodyBudget {
 public:
  explicit BodyBudget(size_t total) : total_(total) {}
  // Takes `n` bytes when they are at most half of what is left.
  bool take(size_t n);
  void give(size_t n);

 private:
  const size_t total_;
  std::atomic<size_t> used_{0};
};

// A body being kept: its bytes, within the server's body limit, and what of the budget they
// hold. Guarded by its request's lock.
struct KeptBody {
  size_t cap = 0;  // the server's body limit: no more is kept
  std::string bytes;
  size_t charged = 0;  // bytes of the budget that `bytes` holds

  // A declared length is counted at once: it is what a client can make the server hold by
  // sending it slowly. False when the budget has no room for it.
  bool charge_declared(BodyBudget& budget, size_t length);
  // Keeps what arrived, within `cap`; false when the budget has no room for it.
  bool keep(BodyBudget& budget, const char* data, size_t n);
  // Lets go of the bytes and gives their share of the budget back.
  void release(BodyBudget* budget);
};

}  // namespace platform
