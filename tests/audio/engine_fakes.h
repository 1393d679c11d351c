// Fakes for running the mix engine without devices or real time: a scripted device layer, a
// recording monitor output and a clock that jumps to each deadline. Test code only.
//
// Thread-safety: the device and monitor fakes are used by the mix thread while it runs; tests set
// them up before Start and read them after Stop (which joins the thread), or from the mix sink,
// which runs on the mix thread. The clock's hand-over to the test thread goes through its mutex.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_engine.h"

namespace quarnelo::audio::testing {

// What one fake endpoint does, and what was done to it.
struct FakeEndpoint {
  // Script.
  std::function<float(std::size_t sample)> signal = [](std::size_t) { return 0.25f; };
  std::string start_error;  // non-empty: Start fails with this code
  bool opening = false;     // true: the open that Start began has not ended yet
  std::string open_error;   // non-empty: the open ends with this code (once `opening` is false)
  AudioFormat format{1, 44100};
  bool healthy = true;
  std::string last_error;
  // Record.
  int creates = 0;
  int starts = 0;
  int stops = 0;
  std::uint64_t frames = 0;
};

class FakeDevices {
 public:
  std::map<std::string, FakeEndpoint> endpoints;  // by endpoint id

  DeviceCaptureFactory Factory() {
    return [this](DeviceKind, const std::string& id) -> std::unique_ptr<AudioCaptureSource> {
      FakeEndpoint& endpoint = endpoints[id];
      ++endpoint.creates;
      return std::make_unique<Capture>(endpoint);
    };
  }

 private:
  class Capture final : public AudioCaptureSource {
   public:
    explicit Capture(FakeEndpoint& endpoint) : e_(endpoint) {}
    Status Start() override {
      ++e_.starts;
      if (!e_.start_error.empty()) return Error(e_.start_error, "The fake device refused", 5);
      return {};
    }
    void Stop() override { ++e_.stops; }
    std::size_t Read(float* samples, std::size_t frames) override {
      for (std::size_t i = 0; i < 2 * frames; ++i) samples[i] = e_.signal(2 * e_.frames + i);
      e_.frames += frames;
      return frames;
    }
    AudioFormat NativeFormat() const override { return e_.format; }
    std::uint64_t FrameCount() const override { return e_.frames; }
    std::string LastError() const override { return e_.last_error; }
    bool IsHealthy() const override { return e_.healthy; }
    std::optional<Status> OpenOutcome() const override {
      if (e_.opening) return std::nullopt;
      if (e_.open_error.empty()) return Status();
      return Status(Error(e_.open_error, "The fake device never opened", 6));
    }

   private:
    FakeEndpoint& e_;
  };
};

// Records the monitor calls; `fail_with` makes the opening fail (then remembered until Close).
class FakeMonitor final : public MonitorOutput {
 public:
  struct Record {
    int opens = 0;
    int closes = 0;
    std::vector<std::vector<float>> writes;
    std::string fail_with;
  };
  explicit FakeMonitor(Record& record) : r_(record) {}
  Status Open() override {
    if (open_) return {};
    ++r_.opens;
    if (failed_) return Error("audio.monitor_unavailable", "remembered", 0);
    if (!r_.fail_with.empty()) {
      failed_ = true;
      return Error(r_.fail_with, "no playback here", 0);
    }
    open_ = true;
    return {};
  }
  void Write(const float* samples, std::size_t frames) override {
    if (open_) r_.writes.emplace_back(samples, samples + 2 * frames);
  }
  void Close() override {
    if (open_) ++r_.closes;
    open_ = failed_ = false;
  }
  bool IsOpen() const override { return open_; }

 private:
  Record& r_;
  bool open_ = false;
  bool failed_ = false;
};

// Time stands still while a block is mixed (unless a test advances it) and jumps to each
// deadline. After `blocks` waits the clock tells the test and holds the thread until Stop.
class FakeClock final : public MixClock {
 public:
  explicit FakeClock(std::int64_t blocks) : budget_(blocks) {}

  std::int64_t NowNs() override { return now_; }
  void Advance(std::int64_t ns) { now_ += ns; }  // mix thread only (from the sink)

  bool WaitUntil(std::int64_t deadline_ns, const platform::EventFd& stop) override {
    stop_ = &stop;
    if (stop.IsSignaled()) return true;
    now_ = std::max(now_, deadline_ns);
    if (++waits_ < budget_) return false;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    (void)stop.Wait(-1);
    return true;
  }

  // Gives a stopped engine a new budget for its next run; the time line continues.
  void Rearm(std::int64_t blocks) {
    std::lock_guard lock(mutex_);
    waits_ = 0;
    budget_ = blocks;
    done_ = false;
  }

  // Mix thread only, from a sink after the first block: blocks until the engine is asked to stop.
  [[nodiscard]] bool AwaitStop() const { return stop_ != nullptr && stop_->Wait(-1); }

  // Blocks until the budget of blocks has run.
  void AwaitBudget() {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::int64_t now_ = 0;
  const platform::EventFd* stop_ = nullptr;  // the engine's stop event, seen by the last wait
  std::int64_t waits_ = 0;
  std::int64_t budget_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

}  // namespace quarnelo::audio::testing
