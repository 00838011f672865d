#include "platform/http/server_budget.h"

#include <algorithm>

namespace platform {

bool BodyBudget::take(size_t n) {
  size_t used = used_.load();
  do {
    if (n > (total_ - used) / 2) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void BodyBudget::give(size_t n) {
  size_t used = used_.load();
  while (!used_.compare_exchange_weak(used, used - std::min(n, used))) {
  }
}

bool KeptBody::charge_declared(BodyBudget& budget, size_t length) {
  if (!budget.take(length)) return false;
  charged = length;
  bytes.reserve(charged);
  return true;
}

bool KeptBody::keep(BodyBudget& budget, const char* data, size_t n) {
  const size_t need = bytes.size() + n;
  if (need > bytes.capacity() && need > charged) {
    // Grown as a string grows, and counted as it is allocated.
    const size_t grown = std::min(cap, std::max(need, 2 * bytes.capacity()));
    if (grown > charged) {
      if (!budget.take(grown - charged)) return false;
      charged = grown;
    }
    // Into a new string: growing one in place may take twice what was asked.
    std::string next;
    next.reserve(grown);
    next.append(bytes);
    bytes.swap(next);
  }
  bytes.append(data, n);
  return true;
}

void KeptBody::release(BodyBudget* budget) {
  std::string().swap(bytes);
  if (budget && charged) budget->give(charged);
  charged = 0;
}

}  // namespace platform
