// Display, window and game capture over XCB (see screen_sources.h).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/bgra_rows.h"
#include "capture/screen_sources.h"
#include "capture/source_id.h"
#include "capture/window_handle.h"
#include "core/logger.h"
#include "platform/event_fd.h"
#include "platform/poll.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"
#include "platform/x11.h"

namespace quarnelo::capture {
namespace {

namespace x11 = platform::x11;

constexpr std::string_view kComponent = "capture.screen";
// Grab checks this before it reads pixels, so a larger side ends in MarkFailed and neither the
// segment nor a picture buffer is made for it.
constexpr std::uint32_t kMaxTextureSide = 16384;
// Deliver pushes first and trims afterwards, so a fifth waiting picture pushes out the oldest and
// four remain.
constexpr std::size_t kGameQueueLimit = 4;
// The pointer is polled, because the cursor events selected in SetUpCapture tell of a new cursor
// image and not of movement. It also bounds how long GrabLoop sleeps.
constexpr std::int64_t kPointerCheckMs = 30;
constexpr std::int64_t kMonitorCheckMs = 500;
constexpr std::int64_t kGameGrabIntervalNs = 1'000'000;
// Added on all four sides. With an area from x 0 and 1920 wide, a pointer at x 1983 still counts
// as near and one at 1984 does not.
constexpr std::int32_t kCursorReach = 64;  // pointer moves this close to the area may change it
constexpr std::string_view kGoneMessage = "The captured window or display is gone";

Error Unsupported() { return Error("capture.unsupported", "This system does not support screen capture"); }
Error NoInterop() { return Error("capture.no_interop", "The capture API could not be reached on this system"); }
Error StartFailed(std::uint32_t code) {
  return Win32Error(code, "capture.start_failed", "The capture session could not be started");
}

// A grabbed picture: in `pixels`, or (displays and windows grabbed over MIT-SHM) still in the
// grab thread's shared segment, lent to the render thread until CurrentFrame copied it out.
struct Picture {
  // For games this is always the storage. For displays and windows it is filled only when a grab
  // went through GetImage.
  std::vector<std::uint8_t> pixels;
  std::uint8_t* shared = nullptr;  // width x height x 4 bytes in the segment, or null
  bool opaque = false;             // a shared picture's alpha is still to be set to 255
  std::uint32_t width = 0, height = 0;
  // Hides which storage is in use, so DrawCursor can paint into the lent segment as well as into
  // an owned buffer.
  std::uint8_t* data() { return shared != nullptr ? shared : pixels.data(); }
};

// For displays, x and y are the monitor's place on the root window. For windows they stay 0,
// because the grab reads the window's own pixmap; the place on screen is asked for separately when
// the cursor matters.
struct Area {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const Area&) const = default;
};

struct Target {
  SourceKind kind = kSourceKindNone;
  std::string monitor;     // monitors: the RandR monitor's name
  xcb_window_t window = 0; // windows and games
};

// The server must offer Composite, Damage and XFixes; their versions are negotiated here, as
// each extension requires before its first use.
Status NegotiateExtensions(x11::Connection& x) {
  xcb_connection_t* c = x.get();
  for (xcb_extension_t* extension : {&xcb_composite_id, &xcb_damage_id, &xcb_xfixes_id}) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
    if (data == nullptr || data->present == 0) return NoInterop();
  }
  // All three requests are sent before the first reply is awaited, so the server works on them
  // together instead of costing a round trip each.
  const auto composite = xcb_composite_query_version(c, 0, 4);
  const auto damage = xcb_damage_query_version(c, 1, 1);
  const auto xfixes = xcb_xfixes_query_version(c, 4, 0);
  const bool ok = x.Await<xcb_composite_query_version_reply_t>(composite.sequence) != nullptr &&
                  x.Await<xcb_damage_query_version_reply_t>(damage.sequence) != nullptr &&
                  x.Await<xcb_xfixes_query_version_reply_t>(xfixes.sequence) != nullptr;
  return ok ? Status{} : Status(NoInterop());
}

// MIT-SHM 1.2 (segments passed as descriptors), when the server offers it.
bool ShmAvailable(x11::Connection& x) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(x.get(), &xcb_shm_id);
  if (data == nullptr || data->present == 0) return false;
  auto reply = x.Await<xcb_shm_query_version_reply_t>(xcb_shm_query_version(x.get()).sequence);
  // Version 1.1 fails this test, 1.2 and 2.0 pass. EnsureShm depends on it, since it hands the
  // segment over as a file descriptor.
  return reply && (reply->major_version > 1 || (reply->major_version == 1 && reply->minor_version >= 2));
}

// A monitor list that cannot be read gives the same error as a name that is not in it. Once the
// source runs, either one closes it, through the periodic check in GrabLoop or through Grab.
Result<Area> FindMonitor(x11::Connection& x, const std::string& name) {
  auto monitors = x11::ReadMonitors(x);
  if (monitors.ok()) {
    for (const x11::Monitor& monitor : monitors.value()) {
      if (monitor.name == name) return Area{monitor.x, monitor.y, monitor.width, monitor.height};
    }
  }
  return Error("capture.monitor_gone", "That display is no longer connected");
}

// Run before a window source is built, and again by Grab after a failed read to tell a closed
// window from a picture that merely could not be read.
Status CheckWindow(x11::Connection& x, xcb_window_t window) {
  const Error gone("capture.window_gone", "That window is no longer open");
  if (window == 0) return gone;
  auto attributes =
      x.Await<xcb_get_window_attributes_reply_t>(xcb_get_window_attributes(x.get(), window).sequence);
  if (!attributes) return gone;
  const Error uncapturable("capture.window_item", "That window could not be prepared for capture");
  if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return uncapturable;
  // Composite never redirects a screen's root window, so it would start and show nothing.
  auto tree = x.Await<xcb_query_tree_reply_t>(xcb_query_tree(x.get(), window).sequence);
  if (!tree) return gone;
  if (tree->root == window) return uncapturable;
  return {};
}

// Premultiplied ARGB over premultiplied BGRA.
void BlendPixel(std::uint8_t* dst, std::uint32_t src) {
  const unsigned a = src >> 24;
  if (a == 0) return;
  const unsigned keep = 255 - a;
  for (int c = 0; c < 4; ++c) {
    const unsigned s = (src >> (8 * c)) & 0xFF;
    dst[c] = static_cast<std::uint8_t>(std::min(255u, s + (dst[c] * keep + 127) / 255));
  }
}

// Runs a two-thread hand-over. Start prepares the X resources and launches GrabLoop, which turns
// events into a dirty flag and calls Grab; Grab reads the pixels, draws the cursor and delivers
// the picture. CurrentFrame, on the render thread, takes a delivered picture, uploads it to the
// texture and, for displays and windows, sets taken_ and signals wake_ so that the next grab may
// begin. Until then the grab thread must leave the shared segment alone. Stop joins the thread
// before any X resource is released.
class ScreenCaptureSource final : public CaptureSource {
 public:
  ScreenCaptureSource(std::unique_ptr<x11::Connection> x, Target target, std::string log_source,
                      std::uint32_t alpha_mode, bool use_shm)
      : x_(std::move(x)),
        target_(std::move(target)),
        log_source_(std::move(log_source)),
        alpha_mode_(alpha_mode),
        is_game_(target_.kind == kSourceKindGame),
        use_shm_(use_shm) {}
  ~ScreenCaptureSource() override { Stop(); }

  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override;
  void Stop() override;
  CaptureFrame CurrentFrame() override;
  std::uint64_t FrameCount() const override { return frame_count_.load(); }
  // Starts at 1 before the first upload and grows by one with each successful one.
  std::uint64_t ContentRevision() const override { return FrameCount() + 1; }  // uploads move it
  std::string LastError() const override {
    std::lock_guard lock(error_mutex_);
    return last_error_;
  }
  bool IsHealthy() const override { return healthy_.load(); }

 private:
  Status SetUpCapture();
  void TearDownCapture();
  Result<Area> CurrentArea();
  void GrabLoop();
  // The three methods taking `dirty` share GrabLoop's local flag: they only ever set it, and
  // GrabLoop clears it just before calling Grab.
  void DrainEvents(bool& dirty);
  void CheckPointer(bool& dirty);
  void Grab(bool& dirty);
  // Grabs `area` of `drawable` into scratch_; `opaque`: alpha 255 (depth-24 content, where X
  // leaves the fourth byte 0). Displays and windows leave an MIT-SHM grab in the segment (the
  // render thread copies it once, setting alpha on the way); games and GetImage copy it here.
  bool ReadPixels(xcb_drawable_t drawable, const Area& area, bool opaque);
  void CopyPixels(const std::uint8_t* from, bool opaque);
  bool EnsureShm(std::size_t bytes);
  void ReleaseShm();
  void DrawCursor(const Area& area);
  void Deliver();
  void MarkFailed(std::string_view text);
  CaptureFrame MakeFrame() const;
  // Fills the texture (made again at a new size) from shown_; false when no texture could be made.
  bool Upload();
  bool IsWindow() const { return target_.kind != kSourceKindMonitor; }

  // Constant after construction. The connection is used by the render thread outside Start..Stop
  // and by the grab thread in between.
  const std::unique_ptr<x11::Connection> x_;
  const Target target_;
  const std::string log_source_;
  const std::uint32_t alpha_mode_;
  const bool is_game_;
  const bool use_shm_;

  // The grab thread's while it runs; the render thread's before Start's thread and after Stop's join.
  Area area_;                 // the size the buffers are made for, and (displays) where
  std::uint8_t depth_ = 24;
  xcb_damage_damage_t damage_ = 0;
  xcb_pixmap_t pixmap_ = 0;
  bool pixmap_stale_ = true;
  // use_shm_ is the caller's wish, this is the current state: set by SetUpCapture when the server
  // supports it, and cleared for the rest of the run if attaching a segment fails.
  bool shm_ = false;
  xcb_shm_seg_t shm_segment_ = 0;
  // Non-null exactly while a segment is attached, so shm_segment_ and shm_bytes_ mean something
  // only then.
  void* shm_memory_ = nullptr;
  std::size_t shm_bytes_ = 0;
  std::int16_t pointer_x_ = -1, pointer_y_ = -1;
  Picture scratch_;

  // Render thread.
  platform::RenderDevice* device_ = nullptr;
  platform::RenderContext* context_ = nullptr;
  std::unique_ptr<platform::Texture> texture_;
  Picture shown_;
  bool started_ = false;
  std::thread thread_;
  platform::EventFd wake_;  // stop, or the last picture was taken

  std::atomic<bool> stop_{false};
  // Also guards the shared segment: while false, the render thread may be reading it, so GrabLoop
  // starts no grab that could overwrite or unmap it.
  std::atomic<bool> taken_{true};   // displays and windows: CurrentFrame took the last picture
  std::atomic<bool> closed_{false}; // permanent
  std::atomic<bool> healthy_{true};
  std::atomic<std::uint64_t> frame_count_{0};

  std::mutex frame_mutex_;
  Picture pending_;            // guarded by frame_mutex_
  bool pending_set_ = false;   // guarded by frame_mutex_
  // Holds full copies, since several pictures can wait here while there is only one segment.
  std::deque<Picture> queue_;  // guarded by frame_mutex_; games

  mutable std::mutex error_mutex_;
  std::string last_error_;  // guarded by error_mutex_
};

// Also refreshes depth_ for windows, which Grab uses to decide whether the alpha bytes are
// meaningful.
Result<Area> ScreenCaptureSource::CurrentArea() {
  if (!IsWindow()) return FindMonitor(*x_, target_.monitor);
  auto geometry = x_->Await<xcb_get_geometry_reply_t>(xcb_get_geometry(x_->get(), target_.window).sequence);
  if (!geometry) return Error("capture.window_gone", "That window is no longer open");
  depth_ = geometry->depth;
  return Area{0, 0, geometry->width, geometry->height};
}

Status ScreenCaptureSource::Start(platform::RenderDevice* device, platform::RenderContext* context) {
  if (device == nullptr || context == nullptr) {
    return Error("capture.no_device", "A capture source needs a render device");
  }
  if (started_) return {};
  if (!wake_.valid()) {
    auto wake = platform::EventFd::Create("capture.start_failed", "The capture session could not be started");
    if (wake.failed()) return std::move(wake).error();
    wake_ = std::move(wake).value();
  }
  // The eventfd outlives a Stop, and Stop's own signal or a late one from CurrentFrame may still
  // be in it; without the reset the new thread's first poll would return at once.
  wake_.Reset();
  // closed_ is deliberately not among the flags reset here: a source whose target has gone stays
  // closed across Stop and Start.
  stop_ = false;
  // No picture is outstanding yet. Left false from an earlier run, it would keep a display or
  // window from ever grabbing.
  taken_ = true;
  if (Status set_up = SetUpCapture(); set_up.failed()) {
    // SetUpCapture may have stopped halfway, which TearDownCapture allows for by testing the ids
    // it frees.
    TearDownCapture();
    return set_up;
  }
  // The grab thread owns area_ from its start on.
  const Area area = area_;
  auto thread = platform::StartThread("screen-grab", [this] { GrabLoop(); });
  if (thread.failed()) {
    TearDownCapture();
    return StartFailed(thread.error().win32);
  }
  thread_ = std::move(thread).value();
  device_ = device;
  context_ = context;
  started_ = true;
  LogInfo(kComponent, "capture_started", "A screen capture source started",
          {{"source", log_source_}, {"width", area.width}, {"height", area.height}});
  return {};
}

Status ScreenCaptureSource::SetUpCapture() {
  if (x_->broken() || xcb_connection_has_error(x_->get()) != 0) return StartFailed(EPIPE);
  auto area = CurrentArea();
  if (area.failed()) return StartFailed(ENOENT);
  area_ = area.value();
  xcb_connection_t* c = x_->get();
  // A display has no drawable of its own, so the whole root is watched; a change on another
  // monitor therefore also causes a grab of this one.
  const xcb_drawable_t watched = IsWindow() ? target_.window : x_->root();
  if (IsWindow()) {
    // This mask brings the destroy, configure and map events that DrainEvents uses to close the
    // source or mark the pixmap stale.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, target_.window, XCB_CW_EVENT_MASK, &mask);
    // Redirection gives the window an offscreen pixmap to read; in automatic mode the server goes
    // on painting the window on screen itself. This request is unchecked, so an error for a
    // vanished window turns up later in DrainEvents.
    xcb_composite_redirect_window(c, target_.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    pixmap_stale_ = true;
  }
  damage_ = xcb_generate_id(c);
  // At this level the server reports only when the damage goes from empty to non-empty, so one
  // event stands for many drawings until DrainEvents empties the region.
  xcb_damage_create(c, damage_, watched, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  xcb_xfixes_select_cursor_input(c, x_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  shm_ = use_shm_ && ShmAvailable(*x_);
  xcb_flush(c);
  return {};
}

// Every request here may fail for a window that is gone; the errors are read and dropped.
void ScreenCaptureSource::TearDownCapture() {
  xcb_connection_t* c = x_->get();
  if (damage_ != 0) xcb_damage_destroy(c, damage_);
  damage_ = 0;
  if (pixmap_ != 0) xcb_free_pixmap(c, pixmap_);
  pixmap_ = 0;
  if (IsWindow()) {
    xcb_composite_unredirect_window(c, target_.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    const std::uint32_t mask = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c, target_.window, XCB_CW_EVENT_MASK, &mask);
  }
  xcb_xfixes_select_cursor_input(c, x_->root(), 0);
  ReleaseShm();
  (void)x_->Await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c).sequence);
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
}

void ScreenCaptureSource::Stop() {
  if (!started_) return;
  // The flag must be set before the signal, so that the loop woken by it sees the request to end.
  stop_ = true;
  wake_.Signal();
  // Joining comes before the teardown because the grab thread uses the connection, the pixmap and
  // the segment without a lock. If the source closed itself, the thread has already returned and
  // this does not wait.
  if (thread_.joinable()) thread_.join();
  TearDownCapture();
  texture_.reset();
  {
    std::lock_guard lock(frame_mutex_);
    queue_.clear();
    // pending_ may still point into the segment just unmapped. Dropping the flag keeps
    // CurrentFrame from taking it after a restart, and ReadPixels clears the pointer once the
    // picture comes round as scratch_.
    pending_set_ = false;
  }
  device_ = nullptr;
  context_ = nullptr;
  started_ = false;
}

// Each pass handles events, then the timed checks, then at most one grab, and sleeps only when
// nothing is left to do. `dirty` starts true so that a picture appears even if the content never
// changes.
void ScreenCaptureSource::GrabLoop() {
  xcb_connection_t* c = x_->get();
  bool dirty = true;
  std::int64_t next_pointer = 0;
  std::int64_t next_monitor = platform::MonotonicMilliseconds() + kMonitorCheckMs;
  std::int64_t last_grab_ns = 0;
  while (!stop_) {
    DrainEvents(dirty);
    if (xcb_connection_has_error(c) != 0 || x_->broken()) closed_ = true;
    // Ending the thread is enough: CurrentFrame sees closed_ and does the reporting, and Stop
    // still joins.
    if (closed_) return;
    const std::int64_t now = platform::MonotonicMilliseconds();
    if (now >= next_pointer) {
      CheckPointer(dirty);
      next_pointer = now + kPointerCheckMs;
    }
    if (!IsWindow() && now >= next_monitor) {
      if (FindMonitor(*x_, target_.monitor).failed()) closed_ = true;
      dirty = true;  // a moved or resized monitor shows in the next grab
      next_monitor = now + kMonitorCheckMs;
      // Goes back to the top so that a monitor just found missing ends the loop before a grab is
      // tried.
      continue;
    }
    const std::int64_t now_ns = platform::MonotonicNanoseconds();
    // A display or window stays dirty while its last picture is waiting; changes in that time
    // merge into one grab, begun when CurrentFrame signals wake_. Games ignore taken_ and are
    // limited by time alone.
    const bool may_grab = is_game_ ? now_ns - last_grab_ns >= kGameGrabIntervalNs : taken_.load();
    if (dirty && may_grab) {
      // Cleared before the call, because Grab sets it again when the size has changed and another
      // grab is needed.
      dirty = false;
      last_grab_ns = now_ns;
      Grab(dirty);
      continue;
    }
    // Queued requests, among them the damage subtraction, must reach the server before sleeping;
    // otherwise it would not report the next change.
    xcb_flush(c);
    // Sleeps until the nearest timed check: with the pointer due in 30 ms and the monitor in 500,
    // that is 30. A game held back by its grab interval waits 1 ms at most.
    std::int64_t timeout = std::min(next_pointer, IsWindow() ? next_pointer : next_monitor) - now;
    if (dirty && is_game_) timeout = std::min<std::int64_t>(timeout, 1);
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (platform::PollFor(fds, std::max<std::int64_t>(timeout, 0)) > 0 && (fds[1].revents & POLLIN) != 0) {
      wake_.Reset();
    }
  }
}

void ScreenCaptureSource::DrainEvents(bool& dirty) {
  xcb_connection_t* c = x_->get();
  // The server assigns each extension its event numbers at run time, so they are looked up rather
  // than written as constants.
  const std::uint8_t damage_base = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
  const std::uint8_t xfixes_base = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event;
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    // The top bit only marks events sent by another client and is masked off. What remains is 0
    // for an error.
    const std::uint8_t type = event->response_type & 0x7F;
    if (type == 0) {
      const auto* error = reinterpret_cast<xcb_generic_error_t*>(event);
      // Only errors that name the captured window itself close the source. Errors about other
      // resources, such as a pixmap, are ignored.
      if (IsWindow() && (error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE) &&
          error->resource_id == target_.window) {
        closed_ = true;
      }
    } else if (type == damage_base + XCB_DAMAGE_NOTIFY) {
      // Empties the damage region so that the next drawing raises an event again. It is done
      // before the grab, so anything drawn during the grab is reported and leads to another one.
      xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
      dirty = true;
    } else if (type == xfixes_base + XCB_XFIXES_CURSOR_NOTIFY) {
      dirty = true;
    } else if (type == XCB_DESTROY_NOTIFY) {
      if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == target_.window) closed_ = true;
    } else if (type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY) {
      pixmap_stale_ = true;  // a resized or newly mapped window has a new pixmap
      dirty = true;
    }
    std::free(event);
  }
}

void ScreenCaptureSource::CheckPointer(bool& dirty) {
  auto pointer = x_->Await<xcb_query_pointer_reply_t>(xcb_query_pointer(x_->get(), x_->root()).sequence);
  if (!pointer || (pointer->root_x == pointer_x_ && pointer->root_y == pointer_y_)) return;
  std::int32_t left = area_.x, top = area_.y;
  if (IsWindow()) {
    auto origin = x_->Await<xcb_translate_coordinates_reply_t>(
        xcb_translate_coordinates(x_->get(), target_.window, x_->root(), 0, 0).sequence);
    if (origin) left = origin->dst_x, top = origin->dst_y;
  }
  auto near = [&](std::int32_t px, std::int32_t py) {
    return px >= left - kCursorReach && py >= top - kCursorReach &&
           px < left + static_cast<std::int32_t>(area_.width) + kCursorReach &&
           py < top + static_cast<std::int32_t>(area_.height) + kCursorReach;
  };
  // The old position counts too: a pointer that has just left the area must be erased from the
  // picture by a new grab.
  if (near(pointer->root_x, pointer->root_y) || near(pointer_x_, pointer_y_)) dirty = true;
  pointer_x_ = pointer->root_x;
  pointer_y_ = pointer->root_y;
}

void ScreenCaptureSource::Grab(bool& dirty) {
  auto current = CurrentArea();
  if (current.failed()) {
    closed_ = true;
    return;
  }
  Area area = current.value();
  // Compares only the size. A monitor that merely moved keeps its buffers and is read at its new
  // place in this same grab.
  if (area.width != area_.width || area.height != area_.height) {
    area_ = area;  // the buffers are remade at the new size by the next grab
    pixmap_stale_ = true;
    // Nothing was delivered, so the flag makes GrabLoop try again without waiting for another
    // event.
    dirty = true;
    return;
  }
  area_ = area;
  if (area.width == 0 || area.height == 0) return;
  if (area.width > kMaxTextureSide || area.height > kMaxTextureSide) {
    MarkFailed("A capture texture could not be created");
    return;
  }
  xcb_connection_t* c = x_->get();
  xcb_drawable_t drawable = x_->root();
  if (IsWindow()) {
    if (pixmap_stale_) {
      if (pixmap_ != 0) xcb_free_pixmap(c, pixmap_);
      pixmap_ = xcb_generate_id(c);
      const auto named = xcb_composite_name_window_pixmap_checked(c, target_.window, pixmap_);
      if (xcb_generic_error_t* error = xcb_request_check(c, named)) {
        std::free(error);  // not mapped yet: the map brings a new pixmap
        pixmap_ = 0;
      }
      // Cleared even when naming failed, so an unmapped window is not asked about on every grab; a
      // map or configure event sets it again.
      pixmap_stale_ = false;
    }
    if (pixmap_ == 0) return;
    drawable = pixmap_;
  }
  // Displays and windows of a depth other than 32 are treated as opaque; only a depth-32 window
  // keeps the alpha it drew.
  if (!ReadPixels(drawable, area, !IsWindow() || depth_ != 32)) {
    // A window that still passes the check merely loses this picture, and the source stays open.
    if (IsWindow() && CheckWindow(*x_, target_.window).failed()) closed_ = true;
    return;
  }
  DrawCursor(area);
  Deliver();
}

bool ScreenCaptureSource::ReadPixels(xcb_drawable_t drawable, const Area& area, bool opaque) {
  xcb_connection_t* c = x_->get();
  // One operand is widened first so that the product is computed in size_t. A 1920 x 1080 picture
  // takes 8,294,400 bytes.
  const std::size_t bytes = std::size_t{area.width} * area.height * 4;
  const std::int16_t x = IsWindow() ? 0 : static_cast<std::int16_t>(area.x);
  const std::int16_t y = IsWindow() ? 0 : static_cast<std::int16_t>(area.y);
  const auto w = static_cast<std::uint16_t>(area.width), h = static_cast<std::uint16_t>(area.height);
  scratch_.width = area.width;
  scratch_.height = area.height;
  // The picture object is reused through the swaps in Deliver and CurrentFrame, so a pointer from
  // an earlier round has to be cleared first.
  scratch_.shared = nullptr;
  scratch_.opaque = false;
  if (shm_ && EnsureShm(bytes)) {
    auto reply = x_->Await<xcb_shm_get_image_reply_t>(
        xcb_shm_get_image(c, drawable, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_segment_, 0).sequence);
    if (!reply) return false;
    // Lending works only where one picture is outstanding at a time. Games queue several, and the
    // next grab would overwrite those still waiting.
    if (!is_game_) {
      scratch_.shared = static_cast<std::uint8_t*>(shm_memory_);
      scratch_.opaque = opaque;
      return true;
    }
    scratch_.pixels.resize(bytes);
    CopyPixels(static_cast<const std::uint8_t*>(shm_memory_), opaque);
    return true;
  }
  scratch_.pixels.resize(bytes);
  auto reply = x_->Await<xcb_get_image_reply_t>(
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, w, h, ~0u).sequence);
  // A reply with fewer than four bytes per pixel is refused, because CopyPixels would read past
  // its end.
  if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes) return false;
  CopyPixels(xcb_get_image_data(reply.get()), opaque);
  return true;
}

void ScreenCaptureSource::CopyPixels(const std::uint8_t* from, bool opaque) {
  if (opaque) {
    CopyBgraOpaque(scratch_.pixels.data(), from, scratch_.pixels.size() / 4);
  } else {
    std::memcpy(scratch_.pixels.data(), from, scratch_.pixels.size());
  }
}

// One memfd segment of the picture's size, attached to the server; remade when the size changes.
bool ScreenCaptureSource::EnsureShm(std::size_t bytes) {
  // The size has to match exactly, so a smaller picture also gets a new segment. Remaking is
  // possible only because no grab runs while the render thread still holds the old one.
  if (shm_memory_ != nullptr && shm_bytes_ == bytes) return true;
  ReleaseShm();
  platform::UniqueFd fd(::memfd_create("quarnelo-screen", MFD_CLOEXEC));
  // The file must have its full length before it is used: touching mapped pages beyond its end
  // would raise SIGBUS. A failure here leaves shm_ set, so this grab uses GetImage and the next
  // one tries again.
  if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) return false;
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (memory == MAP_FAILED) return false;
  const int sent = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);  // XCB closes the one it sends
  if (sent < 0) {
    ::munmap(memory, bytes);
    return false;
  }
  shm_segment_ = xcb_generate_id(x_->get());
  if (xcb_generic_error_t* error =
          xcb_request_check(x_->get(), xcb_shm_attach_fd_checked(x_->get(), shm_segment_, sent, 0))) {
    std::free(error);
    ::munmap(memory, bytes);
    shm_ = false;  // GetImage from now on
    return false;
  }
  shm_memory_ = memory;
  shm_bytes_ = bytes;
  return true;
}

void ScreenCaptureSource::ReleaseShm() {
  if (shm_memory_ == nullptr) return;
  xcb_shm_detach(x_->get(), shm_segment_);
  ::munmap(shm_memory_, shm_bytes_);
  shm_memory_ = nullptr;
  shm_bytes_ = 0;
}

// The pointer as XFixes shows it, drawn over the picture where it overlaps.
void ScreenCaptureSource::DrawCursor(const Area& area) {
  xcb_connection_t* c = x_->get();
  auto cursor = x_->Await<xcb_xfixes_get_cursor_image_reply_t>(xcb_xfixes_get_cursor_image(c).sequence);
  if (!cursor) return;
  std::int32_t left = area.x, top = area.y;
  if (IsWindow()) {
    auto origin = x_->Await<xcb_translate_coordinates_reply_t>(
        xcb_translate_coordinates(c, target_.window, x_->root(), 0, 0).sequence);
    if (!origin) return;
    left = origin->dst_x;
    top = origin->dst_y;
  }
  const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
  // The reported position is that of the hotspot, so subtracting the hotspot gives the image's
  // left edge: pointer at 500, hotspot 4 and area starting at 480 place it at 16. The result may
  // be negative, and the loops skip whatever falls outside.
  const std::int32_t x0 = cursor->x - cursor->xhot - left;
  const std::int32_t y0 = cursor->y - cursor->yhot - top;
  for (std::int32_t cy = 0; cy < cursor->height; ++cy) {
    const std::int32_t y = y0 + cy;
    if (y < 0 || y >= static_cast<std::int32_t>(area.height)) continue;
    for (std::int32_t cx = 0; cx < cursor->width; ++cx) {
      const std::int32_t x = x0 + cx;
      if (x < 0 || x >= static_cast<std::int32_t>(area.width)) continue;
      // Rows are packed at width x 4 bytes. In an opaque shared picture the alpha written here
      // does not matter, as Upload sets it to 255 when copying.
      BlendPixel(scratch_.data() + (std::size_t(y) * area.width + std::size_t(x)) * 4, image[cy * cursor->width + cx]);
    }
  }
}

void ScreenCaptureSource::Deliver() {
  std::lock_guard lock(frame_mutex_);
  if (is_game_) {
    // A copy, so scratch_ keeps its buffer for the next grab.
    queue_.push_back(scratch_);
    if (queue_.size() > kGameQueueLimit) queue_.pop_front();
    return;
  }
  // Swapping passes the buffers round between scratch_, pending_ and shown_, so a steady size
  // needs no new allocation.
  std::swap(scratch_, pending_);
  pending_set_ = true;
  // Must be cleared under the lock, before the picture can be taken. Otherwise CurrentFrame could
  // set it to true first, this line would then undo that, and no further grab would start.
  taken_ = false;
}

void ScreenCaptureSource::MarkFailed(std::string_view text) {
  // The error is in place before the health flips: a reader that sees the source unhealthy must
  // also see why.
  bool was_healthy = false;
  {
    std::lock_guard lock(error_mutex_);
    last_error_ = std::string(text);
    // The exchange tells whether this call caused the change, so repeated failures, such as each
    // CurrentFrame on a closed source, log a single warning until the source recovers.
    was_healthy = healthy_.exchange(false);
  }
  if (was_healthy) {
    LogWarn(kComponent, "capture_failed", "A screen capture source stopped delivering", {{"source", log_source_}});
  }
}

CaptureFrame ScreenCaptureSource::MakeFrame() const {
  if (!texture_) return {};
  CaptureFrame frame;
  frame.view = texture_->view();
  frame.width = texture_->width();
  frame.height = texture_->height();
  frame.alpha_mode = alpha_mode_;
  return frame;
}

CaptureFrame ScreenCaptureSource::CurrentFrame() {
  if (!started_) return {};
  // Tested before the waiting pictures, so one delivered just before the close is not shown; the
  // last uploaded texture is returned instead.
  if (closed_) {
    MarkFailed(kGoneMessage);
    return MakeFrame();
  }
  bool fresh = false;
  {
    std::lock_guard lock(frame_mutex_);
    // Deliver fills the queue only for games and pending_ only for the other kinds, so at most one
    // of these branches has work.
    if (!queue_.empty()) {
      shown_ = std::move(queue_.front());
      queue_.pop_front();
      fresh = true;
    } else if (pending_set_) {
      std::swap(pending_, shown_);
      pending_set_ = false;
      fresh = true;
    }
  }
  if (!fresh) return MakeFrame();
  // Done outside frame_mutex_, so a game's grab thread can go on delivering during the copy.
  const bool uploaded = Upload();
  // Runs even when the upload failed; otherwise taken_ would stay false and the source would never
  // grab again.
  if (!is_game_) {
    // The pointer has to go before taken_ is set, because from then on the grab thread may
    // overwrite or unmap the segment.
    shown_.shared = nullptr;  // the segment is the grab thread's again
    taken_ = true;
    wake_.Signal();
  }
  if (uploaded) {
    frame_count_.fetch_add(1);
    // A successful upload ends an earlier failure, such as a size that was too large for a while.
    // Text and flag change under the same lock that MarkFailed uses.
    if (!healthy_.load()) {
      std::lock_guard lock(error_mutex_);
      last_error_.clear();
      healthy_.store(true);
    }
  }
  return MakeFrame();
}

bool ScreenCaptureSource::Upload() {
  // On failure the old texture stays in place, so CurrentFrame goes on returning the previous
  // picture.
  if (!texture_ || texture_->width() != shown_.width || texture_->height() != shown_.height) {
    auto texture = device_->CreateTexture(platform::TextureFormat::kBgra8, shown_.width, shown_.height,
                                          "capture.texture", "A capture texture could not be created");
    if (texture.failed()) {
      MarkFailed(texture.error().message);
      return false;
    }
    texture_ = std::move(texture).value();
  }
  if (shown_.shared == nullptr) {
    return context_->UpdateSubresource(*texture_, shown_.pixels.data(), std::size_t{shown_.width} * 4);
  }
  const std::size_t count = std::size_t{shown_.width} * shown_.height;
  if (shown_.opaque) {
    CopyBgraOpaque(texture_->data(), shown_.shared, count);
  } else {
    std::memcpy(texture_->data(), shown_.shared, count * 4);
  }
  return true;
}

Result<std::unique_ptr<x11::Connection>> OpenDisplay(const ScreenCaptureOptions& options) {
  auto connection = x11::Connection::Open(options.display);
  if (connection.failed()) return Unsupported();
  QUARNELO_TRY(NegotiateExtensions(*connection.value()));
  return connection;
}

}  // namespace

CaptureSourceResult CreateScreenCaptureSource(const std::string& source_id, const ScreenCaptureOptions& options) {
  auto connection = x11::Connection::Open(options.display);
  if (connection.failed()) return Unsupported();
  SourceKind kind = kSourceKindNone;
  std::string rest;
  // Parsed after the connection is open but before the extensions are negotiated, which fixes the
  // error a caller sees when several things are wrong: unsupported first, then a bad identifier,
  // then no interop.
  if (!ParseCaptureSourceId(source_id, &kind, &rest)) {
    return Error("capture.bad_source_id", "The capture source identifier is not valid");
  }
  std::unique_ptr<x11::Connection> x = std::move(connection).value();
  QUARNELO_TRY(NegotiateExtensions(*x));
  Target target{kind, {}, 0};
  switch (kind) {
    case kSourceKindMonitor: {
      QUARNELO_TRY(FindMonitor(*x, rest));
      target.monitor = rest;
      return std::unique_ptr<CaptureSource>(
          new ScreenCaptureSource(std::move(x), std::move(target), rest, kAlphaOpaque, options.use_shm));
    }
    case kSourceKindWindow:
    case kSourceKindGame: {
      std::uint64_t handle = 0;
      if (!ParseWindowHandle(source_id, kind, &handle)) {
        return Error("capture.bad_source_id", "The window identifier is not valid");
      }
      // Plain truncation could name an unrelated window: 4294967301 would become 5. Zero makes
      // CheckWindow answer that the window is gone.
      if (handle > std::numeric_limits<xcb_window_t>::max()) handle = 0;  // no such X window
      target.window = static_cast<xcb_window_t>(handle);
      QUARNELO_TRY(CheckWindow(*x, target.window));
      return std::unique_ptr<CaptureSource>(
          new ScreenCaptureSource(std::move(x), std::move(target), source_id, kAlphaPremultiplied, options.use_shm));
    }
    default:
      return Error("capture.wrong_kind", "That source is not a display, window or safe game capture");
  }
}

CaptureSourceResult CreateWindowCaptureSource(std::uint32_t window, const std::string& source_id,
                                              const ScreenCaptureOptions& options) {
  // Takes the window number directly, so no identifier is parsed; `source_id` serves only as the
  // name in the log.
  QUARNELO_ASSIGN_OR_RETURN(std::unique_ptr<x11::Connection> x, OpenDisplay(options));
  QUARNELO_TRY(CheckWindow(*x, window));
  Target target{kSourceKindWindow, {}, window};
  return std::unique_ptr<CaptureSource>(
      new ScreenCaptureSource(std::move(x), std::move(target), source_id, kAlphaPremultiplied, options.use_shm));
}

}  // namespace quarnelo::capture
