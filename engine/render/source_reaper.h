// Destroys stopped capture sources on a thread of its own, so the render thread never waits for
// what a source's destruction waits for: its own threads, which may be in the middle of seconds of
// work (a large text being drawn) or of a browser's exit.
//
// Sources are destroyed one at a time in the order they were handed over. The reaper's thread
// starts with the first source handed over and ends in Drain.
//
// Thread-safety: Reap and Drain belong to one thread at a time (the render thread); the reaper's
// thread only destroys what it was handed. Sources must be stopped first (capture_source.h), and
// what they use (the render device) must outlive Drain.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/capture_source.h"

namespace quarnelo::render {

class SourceReaper {
 public:
  SourceReaper() = default;
  ~SourceReaper() { Drain(); }
  SourceReaper(const SourceReaper&) = delete;
  SourceReaper& operator=(const SourceReaper&) = delete;

  // Takes a stopped `source` (null is ignored) and destroys it on the reaper's thread, without
  // waiting for that. When that thread cannot be started, the source is destroyed here instead
  // (and the failure logged), as it was before there was a reaper.
  void Reap(std::unique_ptr<capture::CaptureSource> source);

  // Returns once every source handed over so far is destroyed and the thread has ended; a later
  // Reap starts it again.
  void Drain();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<capture::CaptureSource>> queue_;  // guarded by mutex_
  bool draining_ = false;                                      // guarded by mutex_
  std::thread thread_;  // the owning thread's; runs while sources may be handed over
};

}  // namespace quarnelo::render
