/*
 * Routes termination signals to one thread that takes them with sigwait and runs the handler as
 * ordinary code, outside signal context. BlockConsoleSignals has to come before other threads
 * start, because threads inherit the mask and an unblocked one would receive the signal with its
 * default action.
 */
#include "app/console_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include "platform/thread.h"

namespace quarnelo {
namespace {

sigset_t ConsoleSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

}  // namespace

Status BlockConsoleSignals() {
  const sigset_t set = ConsoleSignals();
  // pthread_sigmask returns its error instead of setting errno, hence the different error helper
  // from sigaction below.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Win32Error(static_cast<std::uint32_t>(rc), "app.signal_mask",
                      "Could not block the console signals");
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending
  // the process.
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    return LastWin32Error("app.signal_mask", "Could not ignore SIGPIPE");
  }
  return {};
}

Result<std::unique_ptr<ConsoleSignalWatcher>> ConsoleSignalWatcher::Start(
    ConsoleSignalHandler handler) {
  std::unique_ptr<ConsoleSignalWatcher> watcher(new ConsoleSignalWatcher());
  // Set before the thread starts, since WatchLoop reads it without a lock.
  watcher->handler_ = std::move(handler);
  ConsoleSignalWatcher* raw = watcher.get();
  Result<std::thread> thread =
      platform::StartThread("console-signals", [raw] { raw->WatchLoop(); });
  if (thread.failed()) return std::move(thread).error();
  watcher->thread_ = std::move(thread).value();
  return watcher;
}

ConsoleSignalWatcher::~ConsoleSignalWatcher() { Stop(); }

void ConsoleSignalWatcher::Stop() {
  if (!thread_.joinable()) return;
  // Stored before the signal is sent; otherwise the loop could hand SIGQUIT to the handler and
  // wait again, leaving join stuck.
  stopping_.store(true, std::memory_order_release);
  // Wakes the sigwait with one of the signals it waits for; the flag tells it to end.
  ::pthread_kill(thread_.native_handle(), SIGQUIT);
  thread_.join();
}

void ConsoleSignalWatcher::WatchLoop() {
  const sigset_t set = ConsoleSignals();
  for (;;) {
    int received = 0;
    if (::sigwait(&set, &received) != 0) continue;
    if (stopping_.load(std::memory_order_acquire)) return;
    (void)handler_(received);
  }
}

}  // namespace quarnelo
