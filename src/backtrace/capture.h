#pragma once
// Capturing the current thread's call stack and symbolising it.
//
// Capture is split from symbolisation so that a signal handler can take the addresses with no
// allocation; symbolisation reads the process's ELF files and debug information and allocates.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kivo::backtrace {

// One frame of a captured stack. `address` is the one looked up (for a return address, the byte
// before it, so that it falls inside the call). Empty `function`/`file` and line 0: not known.
struct Frame {
  std::uintptr_t address = 0;
  std::string function;  // demangled
  std::string file;
  int line = 0;
  // Set for the frames of a signal handler above the interrupted code: they show how the report
  // was taken, not what crashed, and are folded like the backtrace machinery's own frames.
  bool in_signal_handler = false;
};

// Writes the addresses of the calling thread's frames, innermost first, into `out` and returns
// how many it wrote (at most out.size()). Allocates nothing; works inside a signal handler, where
// it unwinds through the signal frame into the interrupted code.
std::size_t capture_addresses(std::span<std::uintptr_t> out);

// The function name, source file and line of each address, through the symbol tables and DWARF
// line tables of the modules mapped in this process.
std::vector<Frame> symbolise(std::span<const std::uintptr_t> addresses);

// Marks the frames above the one at `interrupted` (the instruction a signal interrupted) as
// the signal handler's; the interrupted frame itself and those below it stay as they are. No
// frame at that address: nothing is marked.
void mark_signal_handler_frames(std::span<Frame> frames, std::uintptr_t interrupted);

// capture_addresses then symbolise, for up to `max_frames` frames.
std::vector<Frame> capture_frames(std::size_t max_frames = 256);

}  // namespace kivo::backtrace
