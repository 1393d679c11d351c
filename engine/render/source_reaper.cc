/*
 * Moves the destruction of capture sources from the caller to one worker thread, through a queue
 * under one mutex. Reap appends a source and steps `handed_`; Run pops it, destroys it with the
 * mutex released, then steps `destroyed_`, and Drain compares the two counters. Unfinished work
 * sits in a separate list that these counters ignore.
 */
#include "render/source_reaper.h"

#include <algorithm>

#include "core/logger.h"
#include "platform/thread.h"

namespace quarnelo::render {

SourceReaper::SourceReaper() {
  // Run locks this mutex first, so the new thread cannot proceed until `thread_` is assigned.
  std::lock_guard lock(mutex_);
  (void)StartLocked();
}

bool SourceReaper::StartLocked() {
  auto started = platform::StartThread("source-reaper", [this] { Run(); });
  if (started.failed()) {
    LogFailure("render.preview", "source_reaper_failed", started.error());
    return false;
  }
  thread_ = std::move(started).value();
  return true;
}

SourceReaper::~SourceReaper() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  // Comes after the join, when the thread no longer touches the list.
  WaitForUnfinished();
}

void SourceReaper::WaitForUnfinished() {
  std::vector<std::unique_ptr<capture::UnfinishedWork>> unfinished;
  {
    std::lock_guard lock(mutex_);
    unfinished.swap(unfinished_);
  }
  unfinished.clear();  // waits for each to end
}

void SourceReaper::Reap(std::unique_ptr<capture::CaptureSource> source) {
  if (!source) return;
  std::unique_ptr<capture::UnfinishedWork> work = source->TakeUnfinishedWork();
  std::unique_lock lock(mutex_);
  if (work) unfinished_.push_back(std::move(work));
  // On this fallback path `handed_` is not stepped, so no Drain waits for a source that Run will
  // never see.
  if (!thread_.joinable() && !StartLocked()) {
    lock.unlock();
    source.reset();
    return;
  }
  queue_.push_back(std::move(source));
  ++handed_;
  lock.unlock();
  wake_.notify_one();
}

void SourceReaper::Drain() {
  std::vector<std::unique_ptr<capture::UnfinishedWork>> ended;  // freed once the lock is let go
  std::unique_lock lock(mutex_);
  ended = TakeEndedLocked();
  // The queue is first in, first out, so a count is enough: with 3 handed and 1 destroyed, this
  // returns at 3 even if a fourth arrives meanwhile.
  const std::uint64_t handed = handed_;
  reaped_.wait(lock, [&] { return destroyed_ >= handed; });
}

std::size_t SourceReaper::UnfinishedCount() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(unfinished_.begin(), unfinished_.end(),
                                                [](const auto& work) { return !work->Ended(); }));
}

std::vector<std::unique_ptr<capture::UnfinishedWork>> SourceReaper::TakeEndedLocked() {
  // Work still running moves to the front in its old order; the ended tail is moved out, then its
  // emptied slots are erased.
  const auto ended = std::stable_partition(unfinished_.begin(), unfinished_.end(),
                                           [](const auto& work) { return !work->Ended(); });
  std::vector<std::unique_ptr<capture::UnfinishedWork>> taken(std::make_move_iterator(ended),
                                                              std::make_move_iterator(unfinished_.end()));
  unfinished_.erase(ended, unfinished_.end());
  return taken;
}

void SourceReaper::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || ending_; });
    // Tests the queue, not `ending_`, so sources still queued at shutdown are destroyed first.
    if (queue_.empty()) return;  // ending, and nothing is left
    std::unique_ptr<capture::CaptureSource> source = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    source.reset();
    lock.lock();
    ++destroyed_;
    // Several Drains may be waiting for different counts, so all must wake.
    reaped_.notify_all();
    std::vector<std::unique_ptr<capture::UnfinishedWork>> ended = TakeEndedLocked();
    if (ended.empty()) continue;
    lock.unlock();
    ended.clear();
    lock.lock();
  }
}

}  // namespace quarnelo::render
