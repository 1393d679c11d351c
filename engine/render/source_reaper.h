// Destroys stopped capture sources on a thread of its own, so the render thread never waits for
// what a source's destruction waits for: its own threads, which may be in the middle of a
// browser's exit, or of a text's layout that cannot be interrupted.
//
// Sources are destroyed one at a time in the order they were handed over. Before that, the
// reaper takes each source's unfinished work (capture_source.h: a text still being laid out, which
// needs neither the source nor the render device) and keeps it apart: nothing waits for it until
// the reaper is destroyed, which waits for all of it. So the renderer keeps one reaper for the
// engine's life, and a stop of the preview waits only for the sources themselves. The reaper's
// thread starts and ends with the reaper, and frees the unfinished work that has ended: Reap runs
// on the render thread, where starting or joining a thread would map or unmap its stack, which
// waits for the process's memory map behind whoever holds it, and a frame with it.
//
// Thread-safety: Reap and Drain may be called from any thread, also at once (a render thread
// ending while the next one starts); Drain waits for the sources handed over before it, by any
// thread. Sources must be stopped first, and what they use (the render device) must outlive the
// Drain that follows their Reap. Destruction belongs to one thread, after every Reap and Drain.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/capture_source.h"

namespace quarnelo::render {

class SourceReaper {
 public:
  // Starts the reaper's thread; when it cannot be started (logged), Reap tries again.
  SourceReaper();
  // Destroys the sources left, then waits for every unfinished work to end.
  ~SourceReaper();
  SourceReaper(const SourceReaper&) = delete;
  SourceReaper& operator=(const SourceReaper&) = delete;

  // Takes a stopped `source` (null is ignored): keeps its unfinished work, and destroys it on the
  // reaper's thread without waiting for that. When that thread was not started and cannot be now,
  // the source is destroyed here instead (and the failure logged), as it was before there was a
  // reaper.
  void Reap(std::unique_ptr<capture::CaptureSource> source);

  // Returns once every source handed over before the call is destroyed; never waits for
  // unfinished work, of which it frees what has ended.
  void Drain();

  // Returns once every unfinished work kept before the call has ended, and frees it.
  void WaitForUnfinished();

  // Unfinished work kept and not yet ended: for diagnostics and tests.
  [[nodiscard]] std::size_t UnfinishedCount();

 private:
  void Run();
  // Starts the reaper's thread, logging a failure. REQUIRES: mutex_ held.
  [[nodiscard]] bool StartLocked();
  // The unfinished work that has ended, taken out to be freed (an ended work's threads have
  // finished, so freeing it joins them at once). REQUIRES: mutex_ held.
  [[nodiscard]] std::vector<std::unique_ptr<capture::UnfinishedWork>> TakeEndedLocked();

  std::mutex mutex_;
  std::condition_variable wake_;    // the reaper's thread: a source was handed over, or the end
  std::condition_variable reaped_;  // Drain: a source was destroyed

  // Guarded by mutex_.
  std::deque<std::unique_ptr<capture::CaptureSource>> queue_;
  std::vector<std::unique_ptr<capture::UnfinishedWork>> unfinished_;
  std::uint64_t handed_ = 0;     // sources handed over so far
  std::uint64_t destroyed_ = 0;  // of those, destroyed so far
  bool ending_ = false;          // the destructor runs

  std::thread thread_;  // started under mutex_ by the constructor (or a Reap); joined by the destructor
};

}  // namespace quarnelo::render
