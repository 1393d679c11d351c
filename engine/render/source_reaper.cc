#include "render/source_reaper.h"

#include "core/logger.h"
#include "platform/thread.h"

namespace quarnelo::render {

void SourceReaper::Reap(std::unique_ptr<capture::CaptureSource> source) {
  if (!source) return;
  if (!thread_.joinable()) {
    auto started = platform::StartThread("source-reaper", [this] { Run(); });
    if (started.failed()) {
      LogFailure("render.preview", "source_reaper_failed", started.error());
      source.reset();
      return;
    }
    thread_ = std::move(started).value();
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(source));
  }
  wake_.notify_one();
}

void SourceReaper::Drain() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
  }
  wake_.notify_one();
  thread_.join();
  std::lock_guard lock(mutex_);
  draining_ = false;
}

void SourceReaper::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || draining_; });
    if (queue_.empty()) return;  // draining, and nothing is left
    std::unique_ptr<capture::CaptureSource> source = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    source.reset();
    lock.lock();
  }
}

}  // namespace quarnelo::render
