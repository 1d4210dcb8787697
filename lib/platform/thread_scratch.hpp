#pragma once
// This thread's one scratch value of a type, lent to one caller at a time.

#include <utility>

#include "platform/debug.hpp"

namespace nuv_platform {

// Work done over and over at about the same size (once per tile, say) borrows its lists here:
// kept from loan to loan, they keep their room and stay in the cache, where fresh lists would
// grow and fault their pages in at every call. What the value holds of an earlier loan is the
// borrower's to clear or overwrite. A second loan on the thread while one is out is an internal
// fault, as both borrowers would write the one value.
template <class T>
class ThreadScratch {
 public:
  ThreadScratch() : value_(&kept()) {
    if (std::exchange(lent(), true)) internal_fault("platform", "thread scratch lent twice");
  }
  ~ThreadScratch() { lent() = false; }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  static T& kept() {
    thread_local T value;
    return value;
  }
  static bool& lent() {
    thread_local bool out = false;
    return out;
  }

  T* value_;
};

}  // namespace nuv_platform
