#pragma once
// An alternate signal stack for the calling thread, so that a fatal signal taken on it (a stack
// overflow above all, which leaves no room on the thread's own stack) can still be reported.
//
// The stack is kSize bytes, mapped without reserving swap (only the pages a handler touches
// count), with a guard page below it. A thread that already has one at least that large keeps
// it. The destructor takes back and unmaps only a stack this object installed, putting back the
// smaller one the thread had before (if any), so a thread that exits frees its stack; `keep`
// leaves it in place for the rest of the thread's life.

#include <signal.h>

#include <cstddef>

namespace kivo::support {

class ThreadAltStack {
 public:
  // Symbolising a backtrace needs far more than the usual 64 KiB.
  static constexpr std::size_t kSize = std::size_t{8} << 20;

  ThreadAltStack();
  ~ThreadAltStack();
  ThreadAltStack(const ThreadAltStack&) = delete;
  ThreadAltStack& operator=(const ThreadAltStack&) = delete;

  // True when the thread now has a large enough stack (this one or one it had before).
  bool ok() const { return ok_; }
  // The errno of the failed call when !ok().
  int error() const { return error_; }
  // Leaves the stack installed when this object goes.
  void keep() { mapping_ = nullptr; }

 private:
  void* mapping_ = nullptr;  // the whole mapping, guard page included, when installed here
  stack_t previous_{};       // what the thread had before, put back when this one goes
  bool ok_ = false;
  int error_ = 0;
};

}  // namespace kivo::support
