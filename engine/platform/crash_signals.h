// The signal side of crash reporting: installing the handler for the fatal signals, and ending the
// process by the original signal once a report is written.
//
// Everything here except InstallCrashSignalHandlers is async-signal-safe and meant to be called
// from the handler itself.
#pragma once

#include <signal.h>

#include "core/error.h"

namespace quarnelo::platform {

// The signals that end the process with a report: faults, SIGABRT (abort(), std::terminate, an
// uncaught C++ exception), and every other signal whose default action dumps core (SIGTRAP,
// SIGSYS, SIGXCPU, SIGXFSZ), so that none of them can leave an unscrubbed core file. SIGQUIT,
// the remaining one, is a console signal: blocked in every thread and taken by its watcher.
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS,  SIGILL,  SIGFPE,
                                        SIGABRT, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ};

// signal_info is a siginfo_t*, machine_context a ucontext_t*.
using CrashSignalHandler = void (*)(int signal_number, void* signal_info, void* machine_context);

// Installs `handler` for every crash signal with SA_SIGINFO | SA_ONSTACK (it runs on the thread's
// alternate signal stack, see platform/thread.h). The handlers installed before are replaced and
// not called; only an ignored SIGXFSZ inherited from the parent stays ignored, so that writes
// past the file-size limit fail with EFBIG instead of ending the process.
// Success: all installed. Failure ("crash.install" "Could not install the crash handlers", errno):
// the signals before the failing one carry `handler`, the rest keep their previous action.
[[nodiscard]] Status InstallCrashSignalHandlers(CrashSignalHandler handler);

// PR_SET_DUMPABLE 0: the kernel writes no core file of this process (it would hold unscrubbed
// secrets), whatever signal ends it and whatever the core-size limit says. The engine calls it
// first thing, before any secret exists. It also makes /proc/<pid> files root-owned and refuses
// ptrace by the same user. Async-signal-safe.
void MakeProcessNonDumpable();

// Turns core dumps off (MakeProcessNonDumpable), restores
// the default action of `signal_number`, unblocks it and sends it to the calling thread, so the
// process ends by that signal as soon as the handler returns (or at once when unblocked).
void ReraiseWithDefaultAction(int signal_number);

// Parks a thread that faulted while another thread writes the report; the process ends around it.
[[noreturn]] void WaitForProcessEnd();

// The kernel thread id of the calling thread.
int CurrentThreadId();

}  // namespace quarnelo::platform
