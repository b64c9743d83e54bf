#include "support/alt_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace kivo::support {

namespace {

std::size_t guard_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

ThreadAltStack::ThreadAltStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) {
    error_ = errno;
    return;
  }
  if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kSize) {
    ok_ = true;
    return;
  }
  // A stack in use (the thread runs a handler on it now) cannot be replaced.
  if ((current.ss_flags & SS_ONSTACK) != 0) {
    error_ = EPERM;
    return;
  }
  const std::size_t guard = guard_size();
  void* mapping = ::mmap(nullptr, kSize + guard, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    error_ = errno;
    return;
  }
  stack_t ours{};
  ours.ss_sp = static_cast<char*>(mapping) + guard;
  ours.ss_size = kSize;
  if (::mprotect(mapping, guard, PROT_NONE) != 0 || ::sigaltstack(&ours, nullptr) != 0) {
    error_ = errno;
    ::munmap(mapping, kSize + guard);
    return;
  }
  mapping_ = mapping;
  previous_ = current;
  ok_ = true;
}

ThreadAltStack::~ThreadAltStack() {
  if (mapping_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  // Still ours and not in use: a handler running on it would be left without a stack.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK) != 0 ||
      current.ss_sp != static_cast<char*>(mapping_) + guard_size()) {
    return;
  }
  if ((previous_.ss_flags & SS_DISABLE) == 0) {
    if (::sigaltstack(&previous_, nullptr) != 0) return;
  } else if (::sigaltstack(&off, nullptr) != 0) {
    return;
  }
  ::munmap(mapping_, kSize + guard_size());
}

}  // namespace kivo::support
