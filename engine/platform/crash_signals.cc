#include "platform/crash_signals.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace quarnelo::platform {
namespace {

std::atomic<CrashSignalHandler> g_crash_handler{nullptr};

void DispatchCrashSignal(int signal_number, siginfo_t* info, void* machine_context) {
  CrashSignalHandler handler = g_crash_handler.load(std::memory_order_acquire);
  if (handler != nullptr) {
    handler(signal_number, info, machine_context);
  } else {
    ReraiseWithDefaultAction(signal_number);
  }
}

// A parent that ignores SIGXFSZ (`ulimit -f` with `trap '' XFSZ`, or a supervisor capping the
// disk an engine may fill) asks for writes past the file-size limit to fail with EFBIG, so a
// recording ends as failed rather than the whole engine. An ignored signal leaves no core file,
// so keeping the ignore costs crash reporting nothing.
bool InheritedIgnore(int signal_number) {
  struct sigaction current {};
  return ::sigaction(signal_number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

}  // namespace

Status InstallCrashSignalHandlers(CrashSignalHandler handler) {
  g_crash_handler.store(handler, std::memory_order_release);
  struct sigaction action {};
  action.sa_sigaction = &DispatchCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kCrashSignals) {
    if (signal_number == SIGXFSZ && InheritedIgnore(SIGXFSZ)) continue;
    if (::sigaction(signal_number, &action, nullptr) != 0) {
      return LastWin32Error("crash.install", "Could not install the crash handlers");
    }
  }
  return {};
}

void MakeProcessNonDumpable() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

void ReraiseWithDefaultAction(int signal_number) {
  MakeProcessNonDumpable();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  ::syscall(SYS_tgkill, ::getpid(), CurrentThreadId(), signal_number);
  // The signal is pending while the handler runs (it is blocked during its own handler);
  // unblocking delivers it with the default action, which ends the process.
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

void WaitForProcessEnd() {
  for (;;) ::pause();
}

int CurrentThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

}  // namespace quarnelo::platform
