// The one way the engine starts a thread, and the alternate signal stack every engine thread runs
// with.
//
// A thread that overflows its stack faults with no stack left to run a signal handler on, so the
// crash reporter could not write a report. Every thread therefore gets its own alternate signal
// stack (sigaltstack): `StartThread` installs one at the start of the new thread and frees it when
// the thread's function returns; the main thread installs one with `AlternateSignalStack` near the
// top of main. The crash handlers are installed with SA_ONSTACK, so they run on that stack.
//
// Thread-safety: every function may be called from any thread. An `AlternateSignalStack` belongs
// to the thread that created it and must be destroyed on that thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"

namespace quarnelo::platform {

// Size of each alternate signal stack: room for the crash handler's own frames and buffers, well
// above the kernel's minimum.
inline constexpr std::size_t kAlternateSignalStackBytes = 128 * 1024;

// Owns the calling thread's alternate signal stack. `Install` maps a stack with a guard page below
// it and registers it; destruction disables it and unmaps it. When the thread already runs with
// an alternate stack (installed by someone else), that one is kept and nothing is freed later.
class AlternateSignalStack {
 public:
  // Success: the calling thread has an alternate signal stack until the returned object is
  // destroyed. Failure ("thread.signal_stack", errno): the thread has none; nothing is mapped.
  [[nodiscard]] static Result<AlternateSignalStack> Install();

  AlternateSignalStack(AlternateSignalStack&& other) noexcept;
  AlternateSignalStack& operator=(AlternateSignalStack&& other) noexcept;
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;
  ~AlternateSignalStack();

  // True when this object mapped the stack and will free it.
  bool owns_stack() const { return mapping_ != nullptr; }

 private:
  AlternateSignalStack(void* mapping, std::size_t mapping_bytes)
      : mapping_(mapping), mapping_bytes_(mapping_bytes) {}
  void Release();

  void* mapping_ = nullptr;  // guard page + stack; null when nothing is owned
  std::size_t mapping_bytes_ = 0;
};

// Starts a joinable thread that names itself `name` (the first 15 bytes, what the kernel keeps),
// installs its alternate signal stack, runs `fn`, and frees the stack when `fn` returns. An
// exception escaping `fn` ends the process through std::terminate (a SIGABRT the crash reporter
// records) as with any std::thread.
// Success: the running thread; the caller must join or detach it. Failure ("thread.start" "Could
// not start a thread", the system error number): no thread was started and `fn` was destroyed
// without running. A thread whose alternate stack cannot be mapped still runs, without one.
[[nodiscard]] Result<std::thread> StartThread(std::string_view name, std::function<void()> fn);

// Scheduling of the threads on the live audio path (the mix thread and the device capture threads).
inline constexpr int kAudioRealtimePriority = 10;  // SCHED_FIFO, 1..99
inline constexpr int kAudioNiceValue = -11;

// What `RaiseThreadForAudio` obtained for the calling thread.
struct AudioThreadScheduling {
  enum class Kind {
    kRealtime,  // SCHED_FIFO at `value`
    kRaised,    // SCHED_OTHER at the nice value `value`
    kNormal,    // unchanged; `value` is the errno of the real-time attempt
  };
  Kind kind = Kind::kNormal;
  int value = 0;
};

// Gives the calling thread the scheduling a live audio path needs, as far as the system allows:
// first SCHED_FIFO with SCHED_RESET_ON_FORK (a child process never inherits it) at
// kAudioRealtimePriority, or at the RLIMIT_RTPRIO soft limit when that is lower (with a limit of 0
// only a thread with CAP_SYS_NICE gets it); else the nice value kAudioNiceValue, or the lowest
// RLIMIT_NICE allows when that is higher, when that is below the thread's own; else nothing
// changes. Threads the caller starts afterwards inherit what it got.
[[nodiscard]] AudioThreadScheduling RaiseThreadForAudio();

}  // namespace quarnelo::platform
