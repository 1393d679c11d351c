// The engine's console control: the signals an operator or a supervisor uses to end the engine
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT) are blocked in every thread and received by one watcher
// thread with sigwait, which hands each to a handler in ordinary thread context. A request made
// from inside a signal handler could not safely take locks or log; this way it can.
//
// Thread-safety: BlockConsoleSignals must run on the main thread before any other thread starts,
// so every later thread inherits the mask. The handler runs on the watcher thread. Start and Stop
// are called by the owner's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "core/error.h"

namespace quarnelo {

// Blocks the console signals in the calling thread and ignores SIGPIPE process-wide (a peer that
// vanishes must never end the engine). Failure: "app.signal_mask" with errno; the mask is as it
// was.
[[nodiscard]] Status BlockConsoleSignals();

// What the watcher does with each received console signal. Returns true when the signal was
// handled; the watcher swallows every console signal either way, so none ends the process.
using ConsoleSignalHandler = std::function<bool(int signal_number)>;

class ConsoleSignalWatcher {
 public:
  // Starts the watcher thread. REQUIRES: BlockConsoleSignals succeeded on the main thread before
  // any thread started. Success: the thread waits for console signals and calls `handler` for
  // each. Failure: the thread-start error; nothing runs.
  [[nodiscard]] static Result<std::unique_ptr<ConsoleSignalWatcher>> Start(
      ConsoleSignalHandler handler);

  ConsoleSignalWatcher(const ConsoleSignalWatcher&) = delete;
  ConsoleSignalWatcher& operator=(const ConsoleSignalWatcher&) = delete;
  ~ConsoleSignalWatcher();  // Stop

  // Ends and joins the watcher thread; the handler is not called again. Idempotent.
  void Stop();

 private:
  ConsoleSignalWatcher() = default;
  void WatchLoop();

  ConsoleSignalHandler handler_;       // constant after Start
  std::atomic<bool> stopping_{false};  // set by Stop before it wakes the watcher
  std::thread thread_;
};

}  // namespace quarnelo
