/*
 * Runs a badge window on its own thread and steers it through flags kept under one mutex. The
 * constructor starts the thread and waits until it reports how the window setup went; after that
 * the setters change a flag and wake the thread, which copies the flags and calls the window
 * outside the lock. Stop sets the stop flag, wakes the thread and joins it. The free functions
 * work out the badge's text and its dpi-scaled rectangle.
 */
#include "app/safe_indicator.h"

#include <chrono>
#include <cstdlib>

#include "app/safe_indicator_x11.h"
#include "core/logger.h"
#include "platform/thread.h"

namespace quarnelo {
namespace {

constexpr std::string_view kComponent = "app.safe_indicator";
constexpr auto kStartWait = std::chrono::seconds(2);
constexpr auto kWakeInterval = std::chrono::milliseconds(100);

}  // namespace

std::string SafeIndicatorText(const IndicatorActivity& activity) {
  std::string text;
  auto add = [&text](std::string_view part) {
    if (!text.empty()) text += "  |  ";
    text += part;
  };
  if (activity.streaming) add("EM DIRECTO");
  if (activity.recording) add("A GRAVAR");
  if (activity.camera_active) add("C\xC3\x82MARA ATIVA");
  return text;
}

std::int32_t MulDiv(std::int32_t number, std::int32_t numerator, std::int32_t denominator) {
  if (denominator == 0) return -1;
  const std::int64_t product = std::int64_t{number} * numerator;
  // Half the denominator is added before dividing so that the result rounds to nearest. For 34 x
  // 120 / 96 that is (4080 + 48) / 96 = 43, where the exact value is 42.5. The sign is put back
  // afterwards, so -42.5 gives -43.
  std::int64_t magnitude = (std::llabs(product) + std::llabs(denominator) / 2) / std::llabs(denominator);
  if ((product < 0) != (denominator < 0)) magnitude = -magnitude;
  if (magnitude > INT32_MAX || magnitude < INT32_MIN) return -1;
  return static_cast<std::int32_t>(magnitude);
}

IndicatorRect PlaceIndicator(const IndicatorRect& work_area, std::int32_t dpi) {
  if (dpi < 96) dpi = 96;
  IndicatorRect rect;
  rect.width = MulDiv(300, dpi, 96);
  rect.height = MulDiv(34, dpi, 96);
  const std::int32_t margin = MulDiv(24, dpi, 96);
  // At 144 dpi the size is 450 x 51 and the margin 36, so on a work area at 0,0 that is 1920 wide,
  // x is 1920 - 36 - 450 = 1434 and y is 36.
  rect.x = work_area.x + work_area.width - margin - rect.width;
  rect.y = work_area.y + margin;
  return rect;
}

SafeIndicator::SafeIndicator(IndicatorWindowFactory factory) {
  if (!factory) factory = [] { return CreateX11IndicatorWindow(); };
  auto thread = platform::StartThread("safe-indicator", [this, factory = std::move(factory)] { Run(factory); });
  std::unique_lock lock(mutex_);
  if (thread.failed()) {
    failed_ = true;
    LogWarn(kComponent, "safe_indicator_failed", "The safe indicator could not start", {{"win32", thread.error().win32}});
    return;
  }
  thread_ = std::move(thread).value();
  if (!ready_cv_.wait_for(lock, kStartWait, [this] { return ready_; })) {
    // Ends a thread that is still setting up. The lock has to go before the join, because Run and
    // FinishStart need the mutex to finish.
    stop_ = true;
    failed_ = true;
    lock.unlock();
    wake_.notify_all();
    thread_.join();
    LogWarn(kComponent, "safe_indicator_timeout", "The safe indicator did not start in time");
  }
}

SafeIndicator::~SafeIndicator() {
  (void)Stop();
  if (thread_.joinable()) std::abort();  // only a Stop from the window thread leaves it running
}

void SafeIndicator::SetEnabled(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
  }
  wake_.notify_all();
}

void SafeIndicator::SetActivity(const IndicatorActivity& activity) {
  {
    std::lock_guard lock(mutex_);
    activity_ = activity;
  }
  wake_.notify_all();
}

bool SafeIndicator::IsEnabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

IndicatorActivity SafeIndicator::Activity() const {
  std::lock_guard lock(mutex_);
  return activity_;
}

bool SafeIndicator::HasFailed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

bool SafeIndicator::IsProtected() const {
  std::lock_guard lock(mutex_);
  return protected_;
}

Status SafeIndicator::Stop() {
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    return Error("safe_indicator.deadlock", "The safe indicator cannot stop itself");
  }
  {
    std::lock_guard lock(mutex_);
    // A repeated call, or one after the constructor's timeout, has nothing left to join.
    if (stop_ && !thread_.joinable()) return {};
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  return {};
}

void SafeIndicator::FinishStart(bool failed, bool is_protected) {
  {
    std::lock_guard lock(mutex_);
    // Keeps a failure set by the constructor's timeout even when the window setup then succeeds
    // late.
    failed_ = failed_ || failed;
    protected_ = is_protected;
    ready_ = true;
  }
  ready_cv_.notify_all();
}

void SafeIndicator::Run(IndicatorWindowFactory factory) {
  {
    std::lock_guard lock(mutex_);
    if (stop_) {
      ready_ = true;
      ready_cv_.notify_all();
      return;
    }
  }
  std::unique_ptr<IndicatorWindow> window = factory();
  if (!window || !window->Create()) {
    FinishStart(true, false);
    return;
  }
  // An unprotected window could show up in screen captures, so it is destroyed without having been
  // shown.
  if (!window->Protect() || !window->Place()) {
    window->Destroy();
    FinishStart(true, false);
    LogInfo(kComponent, "safe_indicator_unprotected", std::string(kSafeIndicatorNotProtected));
    return;
  }
  FinishStart(false, true);
  for (;;) {
    bool stop = false;
    bool show = false;
    IndicatorActivity activity;
    {
      std::unique_lock lock(mutex_);
      // Waits without a predicate: a notification sent while the thread is busy with the window is
      // lost, but the flags are read again after at most about 100 ms of waiting. The timeout also
      // keeps Pump running when nothing changes.
      wake_.wait_for(lock, kWakeInterval);
      stop = stop_;
      activity = activity_;
      show = enabled_ && activity_.any();
    }
    if (stop) break;
    if (show) {
      window->Show(activity);
    } else {
      window->Hide();
    }
    if (!window->Pump()) {
      std::lock_guard lock(mutex_);
      failed_ = true;
      LogWarn(kComponent, "safe_indicator_lost", "The safe indicator lost its display");
      break;
    }
  }
  window->Destroy();
}

}  // namespace quarnelo
