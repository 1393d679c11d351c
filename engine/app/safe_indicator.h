// The safe indicator: a small badge on the user's desktop while the engine is live, recording or
// using a camera, shown only when the user enabled it and only when the window could be kept out
// of screen capture.
//
// `SafeIndicator` holds the flags and the window thread; the window itself is an
// `IndicatorWindow` (an X11 window in the engine, safe_indicator_x11.h). The constructor starts
// the thread and waits up to 2 seconds for it to create, protect and place the window; any
// failure (or that wait running out) leaves the badge failed for the life of the process, and a
// failed badge is never shown. Once running, the thread wakes at least every 100 ms: while the
// badge is enabled and some activity is set it places (following the active monitor), paints and
// shows it, otherwise hides it.
//
// Thread-safety: every public operation may be called from any thread; the flags are guarded by
// one mutex. The window belongs to the window thread alone. Stop from the window thread itself is
// refused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"

namespace quarnelo {

inline constexpr std::string_view kSafeIndicatorNotProtected = "The safe indicator could not be protected from capture";

struct IndicatorActivity {
  bool streaming = false;
  bool recording = false;
  bool camera_active = false;
  bool any() const { return streaming || recording || camera_active; }
  bool operator==(const IndicatorActivity&) const = default;
};

// The badge's text: "EM DIRECTO", "A GRAVAR", "CÂMARA ATIVA" for the set flags, in that order,
// joined by "  |  ".
[[nodiscard]] std::string SafeIndicatorText(const IndicatorActivity& activity);

// Windows' MulDiv: number x numerator / denominator rounded half away from zero; -1 when the
// denominator is 0 or the result does not fit in 32 bits.
[[nodiscard]] std::int32_t MulDiv(std::int32_t number, std::int32_t numerator, std::int32_t denominator);

struct IndicatorRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const IndicatorRect&) const = default;
};

// The badge's rectangle at the top-right corner of `work_area` for `dpi` (below 96 counts as 96):
// 300 x 34 with a margin of 24 at 96 dpi, each scaled with MulDiv.
[[nodiscard]] IndicatorRect PlaceIndicator(const IndicatorRect& work_area, std::int32_t dpi);

// The window the thread drives. Every call comes from the window thread.
class IndicatorWindow {
 public:
  virtual ~IndicatorWindow() = default;
  // Creates the hidden window; false when it cannot.
  [[nodiscard]] virtual bool Create() = 0;
  // Asks for the exclusion from screen capture; true only when it was confirmed.
  [[nodiscard]] virtual bool Protect() = 0;
  // Places the window on the monitor of the active window (else the pointer's, else its own);
  // false when there is no monitor to place it on.
  [[nodiscard]] virtual bool Place() = 0;
  // Places, paints `activity` and shows the window without activating it.
  virtual void Show(const IndicatorActivity& activity) = 0;
  virtual void Hide() = 0;
  // Handles pending window-system events (repaints); false once the window system is lost.
  [[nodiscard]] virtual bool Pump() = 0;
  // Hides and destroys the window.
  virtual void Destroy() = 0;
};

using IndicatorWindowFactory = std::function<std::unique_ptr<IndicatorWindow>()>;

class SafeIndicator {
 public:
  // Starts the window thread with a window from `factory` (empty: the X11 window of the
  // environment's display) and waits up to 2 seconds for it. Never fails: a thread that cannot
  // start, or a window that cannot be created, protected or placed, leaves the badge failed.
  explicit SafeIndicator(IndicatorWindowFactory factory = {});
  ~SafeIndicator();
  SafeIndicator(const SafeIndicator&) = delete;
  SafeIndicator& operator=(const SafeIndicator&) = delete;

  void SetEnabled(bool enabled);
  void SetActivity(const IndicatorActivity& activity);

  [[nodiscard]] bool IsEnabled() const;
  [[nodiscard]] IndicatorActivity Activity() const;
  [[nodiscard]] bool HasFailed() const;
  [[nodiscard]] bool IsProtected() const;

  // Ends the window thread and joins it; idempotent. Failure: "safe_indicator.deadlock" when
  // called from the window thread.
  Status Stop();

 private:
  void Run(IndicatorWindowFactory factory);
  void FinishStart(bool failed, bool is_protected);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ready_cv_;
  std::thread thread_;
  bool stop_ = false;
  bool ready_ = false;
  bool enabled_ = false;
  IndicatorActivity activity_;
  bool failed_ = false;
  bool protected_ = false;
};

}  // namespace quarnelo
