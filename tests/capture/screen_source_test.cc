// Screen capture on a private Xvfb server: the test draws windows in known colours, adds RandR
// monitors and moves the pointer, then reads what the sources deliver.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "capture/screen_sources.h"
#include "platform/render_device.h"
#include "support/xvfb.h"

namespace quarnelo::capture {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The fixture draws through its own X connection while each source connects to the same private
// server by display name. Both sides meet only in the server, so every drawing helper syncs before
// it returns, and tests poll for the picture because a source delivers it later.
class ScreenSourceTest : public test::XvfbSuite {
 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // code below would go on with a connection that may not exist.
    if (HasFatalFailure()) return;
    auto device = platform::RenderDevice::Create({1, false});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
    WarpPointer(1279, 799);  // out of every window's way unless a test moves it
  }

  // Several tests name a loop variable `c`, which hides this method inside the loop; the drawing
  // helpers can still be called there.
  xcb_connection_t* c() const { return client_->get(); }

  // A mapped top-level window filled with `pixel` (for depth 32: premultiplied ARGB).
  xcb_window_t Window(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height, std::uint32_t pixel,
                      std::uint8_t depth = 24) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c())).data;
    xcb_visualid_t visual = screen->root_visual;
    xcb_colormap_t colormap = screen->default_colormap;
    // A window whose depth differs from its parent's needs a visual of that depth and a colormap
    // made for that visual. With the root's defaults the server would answer BadMatch.
    if (depth == 32) {
      visual = Visual32();
      colormap = xcb_generate_id(c());
      xcb_create_colormap(c(), XCB_COLORMAP_ALLOC_NONE, colormap, client_->root(), visual);
    }
    const xcb_window_t window = xcb_generate_id(c());
    // The values must follow the order of the mask bits: background, border, override-redirect,
    // colormap. The border pixel is given because the default copies the parent's border pixmap,
    // which fails for a window of another depth. Override-redirect keeps a window manager from
    // moving or framing the window.
    const std::uint32_t values[] = {pixel, 0, 1, colormap};
    xcb_create_window(c(), depth, window, client_->root(), x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      visual, XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP,
                      values);
    xcb_map_window(c(), window);
    // The server handles one client's requests in order, so the fill lands after the mapping, and
    // the sync inside Fill covers both.
    Fill(window, width, height, pixel);
    // A test that destroys a window itself must take it out of this list, as ResizeThenDestroy
    // does.
    windows_.push_back(window);
    return window;
  }

  // The graphics context is made for each call because it only fits drawables of the depth it was
  // created for. After the sync the server has finished drawing.
  void Fill(xcb_window_t window, std::uint16_t width, std::uint16_t height, std::uint32_t pixel) {
    const xcb_gcontext_t gc = xcb_generate_id(c());
    xcb_create_gc(c(), gc, window, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t all{0, 0, width, height};
    xcb_poly_fill_rectangle(c(), window, gc, 1, &all);
    xcb_free_gc(c(), gc);
    client_->Sync();
  }

  xcb_visualid_t Visual32() {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c())).data;
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
      if (depths.data->depth != 32) continue;
      auto visuals = xcb_depth_visuals_iterator(depths.data);
      // A depth can be listed with no visuals at all, so the search moves on when the iterator is
      // empty.
      if (visuals.rem) return visuals.data->visual_id;
    }
    ADD_FAILURE() << "no depth-32 visual";
    return 0;
  }

  void WarpPointer(std::int16_t x, std::int16_t y) {
    // With no source window the move is unconditional, and the coordinates are absolute within the
    // root window.
    xcb_warp_pointer(c(), XCB_NONE, client_->root(), 0, 0, 0, 0, x, y);
    client_->Sync();
  }

  // Turning off `use_shm` makes the source fetch its pixels with GetImage, so one test can compare
  // both routes.
  CaptureSourceResult Create(const std::string& id, bool use_shm = true) {
    return CreateScreenCaptureSource(id, {display(), use_shm});
  }

  // Gives the form the factory parses, such as "window:0x1400003". A 32-bit identifier needs at
  // most 11 characters with its prefix and terminator, well within the buffer.
  static std::string WindowId(std::string_view kind, xcb_window_t window) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%x", window);
    return std::string(kind) + ":" + text;
  }

  // Polls CurrentFrame until `accept` likes the picture (5 s at most); returns the last picture.
  template <typename Accept>
  Bytes AwaitPicture(CaptureSource& source, Accept accept, CaptureFrame* out = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    Bytes pixels;
    CaptureFrame frame;
    // The frame is fetched at least once, whatever the clock says. On a timeout the last picture
    // is returned, so the caller's comparison fails with the pixels that really arrived.
    do {
      frame = source.CurrentFrame();
      pixels = PixelsOf(frame);
      // `accept` is never called with an empty picture, so it need not guard against a frame
      // without a view.
      if (!pixels.empty() && accept(frame, pixels)) break;
      std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < deadline);
    if (out != nullptr) *out = frame;
    return pixels;
  }

  static Bytes PixelsOf(const CaptureFrame& frame) {
    Bytes pixels;
    if (frame.view == nullptr) return pixels;
    // Rows are copied one at a time through row(), so the result is packed whatever distance lies
    // between rows in memory.
    for (std::uint32_t y = 0; y < frame.view->height(); ++y) {
      pixels.insert(pixels.end(), frame.view->row(y), frame.view->row(y) + frame.view->width() * 4);
    }
    return pixels;
  }

  static Bytes Solid(std::uint32_t width, std::uint32_t height, std::uint32_t argb) {
    Bytes pixels;
    for (std::uint32_t i = 0; i < width * height; ++i) {
      // Writes the lowest byte first, so 0xFF336699 becomes 99 66 33 FF, which is the order blue,
      // green, red, alpha.
      for (int c = 0; c < 4; ++c) pixels.push_back(static_cast<std::uint8_t>(argb >> (8 * c)));
    }
    return pixels;
  }

  Status Start(CaptureSource& source) { return source.Start(device_.get(), &device_->context()); }

  std::unique_ptr<platform::RenderDevice> device_;
};

TEST_F(ScreenSourceTest, FactoryRefusals) {
  // An input-only window exists but has no pixels. X requires depth 0 and border width 0 for this
  // class.
  const xcb_window_t input_only = xcb_generate_id(c());
  xcb_create_window(c(), 0, input_only, client_->root(), 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  windows_.push_back(input_only);
  // The name is "Solo" while the first case asks for "solo", so the match must respect case.
  client_->AddMonitor("Solo", 0, 0, 640, 800, true);
  client_->Sync();
  struct Case {
    std::string id;
    const char* code;
    const char* message;
  };
  // Malformed text and well-formed text that names nothing get different errors. "zz" is no
  // number, while 0x100000000 is one that needs 33 bits, more than a window identifier has, so
  // that window is reported as gone. "monitor" has no colon and fails before any kind is
  // considered.
  const Case cases[] = {
      {"monitor:solo", "capture.monitor_gone", "That display is no longer connected"},
      {"monitor:Nowhere", "capture.monitor_gone", "That display is no longer connected"},
      {"window:0x0", "capture.window_gone", "That window is no longer open"},
      {"game:0x7fffff0", "capture.window_gone", "That window is no longer open"},
      {"window:zz", "capture.bad_source_id", "The window identifier is not valid"},
      {"window:0x100000000", "capture.window_gone", "That window is no longer open"},
      {WindowId("window", input_only), "capture.window_item", "That window could not be prepared for capture"},
      // The root window exists, but Composite never redirects it: nothing could be captured.
      {WindowId("window", client_->root()), "capture.window_item", "That window could not be prepared for capture"},
      {WindowId("game", client_->root()), "capture.window_item", "That window could not be prepared for capture"},
      {"camera:x", "capture.wrong_kind", "That source is not a display, window or safe game capture"},
      {"monitor", "capture.bad_source_id", "The capture source identifier is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // All these refusals come from the factory, before Start is called.
    auto made = Create(c.id);
    ASSERT_TRUE(made.failed());
    EXPECT_EQ(made.error().code, c.code);
    EXPECT_EQ(made.error().message, c.message);
  }
  // No display, or one nobody answers on.
  for (const char* display : {"", ":4093"}) {
    SCOPED_TRACE(display);
    // DISPLAY is removed for the call so that an empty display name cannot fall back to the
    // machine's own server.
    const char* saved = std::getenv("DISPLAY");
    // The text is copied because the pointer from getenv may no longer be valid once the
    // environment changes.
    const std::string keep = saved != nullptr ? saved : "";
    ::unsetenv("DISPLAY");
    auto made = CreateScreenCaptureSource("monitor:Solo", {display, true});
    // Restored before the assertions: a failing ASSERT leaves the test at once and would keep the
    // variable unset for later tests.
    if (saved != nullptr) ::setenv("DISPLAY", keep.c_str(), 1);
    ASSERT_TRUE(made.failed());
    EXPECT_EQ(made.error().code, "capture.unsupported");
    EXPECT_EQ(made.error().message, "This system does not support screen capture");
  }
}

// Depth-24 windows come out opaque (X leaves their fourth byte 0), depth-32 windows keep their
// premultiplied alpha; drawing into a window reaches the picture through Damage; shared memory
// and GetImage give the same bytes.
TEST_F(ScreenSourceTest, WindowPixelsOfBothDepths) {
  struct Case {
    std::uint8_t depth;
    std::uint32_t pixel, expected, redrawn_pixel, redrawn;
  };
  // The depth-24 colours gain an alpha of FF. The depth-32 colours must come through unchanged;
  // none of their channels exceeds the alpha (40, 20 and 10 under 80), as premultiplied values
  // require.
  const Case cases[] = {
      {24, 0x00336699, 0xFF336699, 0x00102030, 0xFF102030},
      {32, 0x80402010, 0x80402010, 0x40201008, 0x40201008},
  };
  for (const Case& c : cases) {
    for (const bool shm : {true, false}) {
      SCOPED_TRACE(std::to_string(c.depth) + (shm ? " shm" : " getimage"));
      const xcb_window_t window = Window(100, 100, 40, 30, c.pixel, c.depth);
      auto made = Create(WindowId("window", window), shm);
      ASSERT_TRUE(made.ok()) << made.error().code;
      auto source = std::move(made).value();
      ASSERT_TRUE(Start(*source).ok());
      CaptureFrame frame;
      const Bytes expected = Solid(40, 30, c.expected);
      // The first grab need not show the finished window, so the test waits for the exact picture
      // and then compares it, which prints the difference on failure.
      EXPECT_EQ(AwaitPicture(*source, [&](auto&, const Bytes& p) { return p == expected; }, &frame), expected);
      // Both depths report the same mode. For depth 24 it makes no difference, since every alpha
      // is 255.
      EXPECT_EQ(frame.alpha_mode, kAlphaPremultiplied);
      EXPECT_EQ(frame.width, 40u);
      // The second colour is drawn while the source is running, so it can only arrive through a
      // later grab.
      Fill(window, 40, 30, c.redrawn_pixel);
      const Bytes redrawn = Solid(40, 30, c.redrawn);
      EXPECT_EQ(AwaitPicture(*source, [&](auto&, const Bytes& p) { return p == redrawn; }), redrawn);
      EXPECT_TRUE(source->IsHealthy());
      source->Stop();
    }
  }
}

// Each RandR monitor is its own rectangle of the root window.
TEST_F(ScreenSourceTest, MonitorsByName) {
  // Both above the pointer's corner, so no cursor is drawn in.
  client_->AddMonitor("West", 0, 0, 640, 400, true);
  client_->AddMonitor("East", 640, 0, 640, 400, false);
  // Each window covers exactly one monitor, so a picture taken at the wrong offset would contain
  // the other colour.
  Window(0, 0, 640, 400, 0x00AA0000);
  Window(640, 0, 640, 400, 0x0000BB00);
  for (const auto& [name, argb] : {std::pair{"West", 0xFFAA0000u}, std::pair{"East", 0xFF00BB00u}}) {
    for (const bool shm : {true, false}) {
      SCOPED_TRACE(std::string(name) + (shm ? " shm" : " getimage"));
      auto made = Create(std::string("monitor:") + name, shm);
      ASSERT_TRUE(made.ok()) << made.error().code;
      auto source = std::move(made).value();
      ASSERT_TRUE(Start(*source).ok());
      const Bytes expected = Solid(640, 400, argb);
      CaptureFrame frame;
      // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print two pictures of 1,024,000
      // bytes each.
      EXPECT_TRUE(AwaitPicture(*source, [&](auto&, const Bytes& p) { return p == expected; }, &frame) == expected);
      // A monitor's picture is marked opaque, unlike a window's, which is marked premultiplied.
      EXPECT_EQ(frame.alpha_mode, kAlphaOpaque);
      EXPECT_EQ(frame.height, 400u);
    }
  }
}

// The pointer is drawn in where it lies, as XFixes shows it, and follows WarpPointer.
TEST_F(ScreenSourceTest, CursorIsDrawnIn) {
  const xcb_window_t window = Window(200, 200, 64, 64, 0x00FFFFFF);
  auto made = Create(WindowId("window", window));
  ASSERT_TRUE(made.ok());
  auto source = std::move(made).value();
  ASSERT_TRUE(Start(*source).ok());
  const Bytes plain = Solid(64, 64, 0xFFFFFFFF);
  // A clean white picture comes first, so any later difference is due to the pointer.
  ASSERT_EQ(AwaitPicture(*source, [&](auto&, const Bytes& p) { return p == plain; }), plain);
  for (const auto& [x, y] : {std::pair{20, 24}, std::pair{40, 10}}) {
    SCOPED_TRACE(x);
    WarpPointer(static_cast<std::int16_t>(200 + x), static_cast<std::int16_t>(200 + y));
    // What the cursor over white must give, from the server's own cursor image.
    xcb_xfixes_query_version_reply_t* version =
        xcb_xfixes_query_version_reply(c(), xcb_xfixes_query_version(c(), 4, 0), nullptr);
    // Nothing in the reply is needed, but a client must announce its XFixes version before it
    // sends other XFixes requests. xcb replies are allocated with malloc and belong to the caller.
    std::free(version);
    auto* cursor = xcb_xfixes_get_cursor_image_reply(c(), xcb_xfixes_get_cursor_image(c()), nullptr);
    ASSERT_NE(cursor, nullptr);
    Bytes expected = plain;
    const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor);
    for (int cy = 0; cy < cursor->height; ++cy) {
      for (int cx = 0; cx < cursor->width; ++cx) {
        // The pointer's position is that of the hotspot, so the image starts that far up and to
        // the left. With x at 20 and a hotspot at 4, cursor column 0 falls on picture column 16.
        // Parts beyond the window are cut off.
        const int px = x - cursor->xhot + cx, py = y - cursor->yhot + cy;
        if (px < 0 || py < 0 || px >= 64 || py >= 64) continue;
        const std::uint32_t argb = image[cy * cursor->width + cx];
        const unsigned a = argb >> 24;
        for (int ch = 0; ch < 4; ++ch) {
          const unsigned s = (argb >> (8 * ch)) & 0xFF;
          std::uint8_t& d = expected[(static_cast<std::size_t>(py) * 64 + px) * 4 + ch];
          // The cursor is premultiplied, so its channel is added as it is and only the background
          // is scaled, rounded to nearest. A black pixel with alpha 128 over white gives (255 *
          // 127 + 127) / 255 = 127. The source must round in the same way, since the pictures are
          // compared byte for byte.
          d = static_cast<std::uint8_t>(std::min(255u, s + (d * (255 - a) + 127) / 255));
        }
      }
    }
    std::free(cursor);
    // If the server showed an empty cursor, the expected picture would be plain white and the
    // comparison below would prove nothing.
    ASSERT_NE(expected, plain);
    EXPECT_EQ(AwaitPicture(*source, [&](auto&, const Bytes& p) { return p == expected; }), expected);
  }
}

// A resized window: the picture keeps its old size until a grab at the new size arrives; a
// destroyed one leaves its last picture and a lasting failure.
TEST_F(ScreenSourceTest, ResizeThenDestroy) {
  const xcb_window_t window = Window(300, 300, 50, 40, 0x00123456);
  auto made = Create(WindowId("window", window));
  ASSERT_TRUE(made.ok());
  auto source = std::move(made).value();
  ASSERT_TRUE(Start(*source).ok());
  // A second Start on a running source succeeds and must not disturb the capture.
  ASSERT_TRUE(Start(*source).ok());  // already started
  const Bytes small = Solid(50, 40, 0xFF123456);
  ASSERT_EQ(AwaitPicture(*source, [&](auto&, const Bytes& p) { return p == small; }), small);
  const std::uint32_t size[] = {70, 30};
  xcb_configure_window(c(), window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  // The new size comes with a new colour over the whole window, so neither the old picture nor a
  // half-updated one can match.
  Fill(window, 70, 30, 0x00654321);
  CaptureFrame frame;
  const Bytes large = Solid(70, 30, 0xFF654321);
  EXPECT_EQ(AwaitPicture(*source, [&](auto&, const Bytes& p) { return p == large; }, &frame), large);
  EXPECT_EQ(frame.width, 70u);

  xcb_destroy_window(c(), window);
  client_->Sync();
  // The window is already destroyed, so it leaves the fixture's list.
  std::erase(windows_, window);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (source->IsHealthy() && std::chrono::steady_clock::now() < deadline) {
    // Frames are still requested while waiting, as a consumer would do, so the loss has to surface
    // during normal use.
    frame = source->CurrentFrame();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(source->IsHealthy());
  EXPECT_EQ(source->LastError(), "The captured window or display is gone");
  // The loss keeps the picture at its latest size, 70 by 30, even when asked for again after the
  // failure.
  EXPECT_EQ(PixelsOf(source->CurrentFrame()), large);
  source->Stop();
}

// A game window is captured like a window; Stop then Start captures it again.
TEST_F(ScreenSourceTest, GameRestarts) {
  const xcb_window_t window = Window(400, 100, 32, 32, 0x00FF8000);
  auto made = Create(WindowId("game", window));
  ASSERT_TRUE(made.ok());
  auto source = std::move(made).value();
  const Bytes expected = Solid(32, 32, 0xFFFF8000);
  // Both rounds use the same source object, so Stop must leave it in a state from which Start can
  // attach to the window again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Start(*source).ok());
    EXPECT_EQ(AwaitPicture(*source, [&](auto&, const Bytes& p) { return p == expected; }), expected);
    source->Stop();
    // An explicit Stop drops the picture, whereas a window that vanishes keeps its last one. Round
    // two therefore cannot pass on a leftover frame.
    EXPECT_EQ(source->CurrentFrame().view, nullptr);
  }
}

}  // namespace
}  // namespace quarnelo::capture
