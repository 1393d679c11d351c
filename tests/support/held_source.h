// A scene source for tests of the render thread: its reads are counted and, while a gate is
// closed, held inside CurrentFrame, so a test keeps the frame in progress for as long as it
// needs and knows where in the frame the render thread is. Test code only; header-only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "capture/capture_source.h"

namespace quarnelo::test {

// Where held reads wait. Closed until Open; reads that arrive after Open pass at once.
class ReadGate {
 public:
  // The source's side: waits while the gate is closed.
  void Hold() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // True once a read has arrived at the gate within `limit`.
  bool AwaitArrival(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return arrived_ > 0; });
  }
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// `inner` with its reads counted in `reads` and, when `gate` is given, held at it.
class HeldSource final : public capture::CaptureSource {
 public:
  HeldSource(std::unique_ptr<capture::CaptureSource> inner, std::atomic<int>& reads, ReadGate* gate)
      : inner_(std::move(inner)), reads_(reads), gate_(gate) {}

  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override {
    return inner_->Start(device, context);
  }
  void Stop() override { inner_->Stop(); }
  capture::CaptureFrame CurrentFrame() override {
    ++reads_;
    if (gate_ != nullptr) gate_->Hold();
    return inner_->CurrentFrame();
  }
  std::uint64_t FrameCount() const override { return inner_->FrameCount(); }
  std::string LastError() const override { return inner_->LastError(); }
  bool IsHealthy() const override { return inner_->IsHealthy(); }

 private:
  std::unique_ptr<capture::CaptureSource> inner_;
  std::atomic<int>& reads_;
  ReadGate* const gate_;
};

}  // namespace quarnelo::test
