/*
 * Walks the calling thread's stack with the unwinder into a buffer the caller supplies, then maps
 * each address to a demangled function, file and line through elfutils over the modules this
 * process maps. Capture and symbolisation are separate steps, and capture_frames joins them.
 * mark_signal_handler_frames then flags the frames above an interrupted address, working on the
 * frames that symbolise returns.
 */
#include "backtrace/capture.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdlib>
#include <memory>

namespace kivo::backtrace {

namespace {

struct UnwindState {
  std::span<std::uintptr_t> out;
  std::size_t count = 0;
};

_Unwind_Reason_Code collect_frame(_Unwind_Context* context, void* arg) {
  auto* state = static_cast<UnwindState*>(arg);
  // A full buffer ends the walk, so count never exceeds out.size(); an empty buffer gives 0.
  if (state->count == state->out.size()) return _URC_END_OF_STACK;
  int before_instruction = 0;
  std::uintptr_t ip = _Unwind_GetIPInfo(context, &before_instruction);
  if (ip == 0) return _URC_END_OF_STACK;
  // A return address points past its call; the faulting address of a signal frame does not.
  if (before_instruction == 0) --ip;
  state->out[state->count++] = ip;
  return _URC_NO_REASON;
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  // When demangling fails (status not 0, or no result), the raw symbol name is kept.
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

struct DwflDeleter {
  void operator()(Dwfl* dwfl) const { dwfl_end(dwfl); }
};

// The modules of this process, as /proc/self/maps lists them now.
std::unique_ptr<Dwfl, DwflDeleter> report_process() {
  // The callbacks hold a pointer to this path, so it is static and outlives every Dwfl.
  static char* debuginfo_path = nullptr;
  static const Dwfl_Callbacks callbacks = {
      .find_elf = dwfl_linux_proc_find_elf,
      .find_debuginfo = dwfl_standard_find_debuginfo,
      .section_address = nullptr,
      .debuginfo_path = &debuginfo_path,
  };
  std::unique_ptr<Dwfl, DwflDeleter> dwfl(dwfl_begin(&callbacks));
  if (!dwfl) return dwfl;
  if (dwfl_linux_proc_report(dwfl.get(), getpid()) != 0 ||
      dwfl_report_end(dwfl.get(), nullptr, nullptr) != 0) {
    // Any reporting failure gives no Dwfl at all, and symbolise then returns frames with addresses
    // only.
    return nullptr;
  }
  return dwfl;
}

}  // namespace

std::size_t capture_addresses(std::span<std::uintptr_t> out) {
  UnwindState state{out};
  _Unwind_Backtrace(&collect_frame, &state);
  return state.count;
}

std::vector<Frame> symbolise(std::span<const std::uintptr_t> addresses) {
  std::vector<Frame> frames;
  frames.reserve(addresses.size());
  auto dwfl = report_process();
  for (std::uintptr_t address : addresses) {
    Frame& frame = frames.emplace_back();
    frame.address = address;
    // Each address still gets its frame, so the output always matches the input in length and
    // order.
    if (!dwfl) continue;
    Dwfl_Module* module = dwfl_addrmodule(dwfl.get(), address);
    if (module == nullptr) continue;
    if (const char* name = dwfl_module_addrname(module, address)) frame.function = demangle(name);
    if (Dwfl_Line* line = dwfl_module_getsrc(module, address)) {
      int line_number = 0;
      if (const char* file =
              dwfl_lineinfo(line, nullptr, &line_number, nullptr, nullptr, nullptr)) {
        frame.file = file;
        frame.line = line_number;
      }
    }
  }
  return frames;
}

void mark_signal_handler_frames(std::span<Frame> frames, std::uintptr_t interrupted) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].address != interrupted) continue;
    // Frames run innermost first, so those before the interrupted one belong to the handler; only
    // the first match counts.
    for (std::size_t j = 0; j < i; ++j) frames[j].in_signal_handler = true;
    return;
  }
}

std::vector<Frame> capture_frames(std::size_t max_frames) {
  std::vector<std::uintptr_t> addresses(max_frames);
  // The vector is trimmed to the frames actually written before they are looked up.
  addresses.resize(capture_addresses(addresses));
  return symbolise(addresses);
}

}  // namespace kivo::backtrace
