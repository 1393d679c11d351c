/*
 * Draws the badge through its own X connection and works out where it belongs. Create has to
 * succeed before Protect, Place, Show or Pump, because these use the connection without checking
 * it; Hide and Destroy may be called at any point. Place asks the layout for a monitor and keeps
 * the resulting rectangle and DPI, Show maps the window, and Paint draws from those stored values,
 * again whenever Pump sees an exposure. Nothing here locks, so the window's state belongs to one
 * thread.
 */
#include "app/safe_indicator_x11.h"

#include <cairo-xcb.h>
#include <pango/pangocairo.h>
#include <xcb/shape.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/logger.h"

namespace quarnelo {
namespace {

namespace x11 = platform::x11;

constexpr std::string_view kComponent = "app.safe_indicator";
// WM_CLASS holds two strings, instance and class, each ended by a NUL. A char array keeps the
// inner NUL, and its sizeof counts the final one as well.
constexpr char kWindowClass[] = "ZorviStreamSafeIndicator\0ZorviStreamSafeIndicator";
constexpr std::string_view kWindowName = "Zorvi";
// The length of a property request counts 32-bit units, so this allows 65536 * 4 = 262144 bytes; a
// longer value arrives cut off.
constexpr std::uint32_t kPropertyLongs = 1 << 16;

class X11CaptureExclusion final : public CaptureExclusion {
 public:
  bool Exclude(x11::Connection&, xcb_window_t) override { return false; }
};

// Null when the atom is unknown or the request fails. A missing property still gives a reply, with
// format 0, and one of another type gives a reply with an empty value, so callers check format and
// length as well.
x11::Reply<xcb_get_property_reply_t> ReadProperty(x11::Connection& connection, xcb_window_t window,
                                                  xcb_atom_t property, xcb_atom_t type) {
  if (property == XCB_ATOM_NONE) return nullptr;
  return connection.Await<xcb_get_property_reply_t>(
      xcb_get_property(connection.get(), 0, window, property, type, 0, kPropertyLongs).sequence);
}

// The first 32-bit items of a property.
std::vector<std::uint32_t> Cardinals(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->format != 32) return {};
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
  // The length is in bytes, so 16 bytes make 4 items. The values are copied out, which lets
  // callers pass a temporary reply that is freed at the end of their statement.
  return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(reply) / 4);
}

// The work area can span all monitors, so it is cut to one of them. For a monitor {1920, 0, 1920,
// 1080} and a work area {0, 27, 3840, 1053}, the edges become 1920, 27, 3840 and 1080, giving
// {1920, 27, 1920, 1053}.
IndicatorRect Intersect(const IndicatorRect& a, const IndicatorRect& b) {
  const std::int32_t left = std::max(a.x, b.x);
  const std::int32_t top = std::max(a.y, b.y);
  const std::int32_t right = std::min(a.x + a.width, b.x + b.width);
  const std::int32_t bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return a;  // a work area elsewhere leaves the monitor whole
  return {left, top, right - left, bottom - top};
}

// Asks the server afresh on every call and caches nothing, so a changed monitor, work area or DPI
// takes effect at the next placement.
class X11DisplayLayout final : public DisplayLayout {
 public:
  std::optional<DisplayMonitor> MonitorFor(x11::Connection& connection, xcb_window_t badge) override {
    auto monitors = x11::ReadMonitors(connection);
    // Without a monitor list there is nothing to choose from; Place then fails and leaves the
    // window where it was.
    if (monitors.failed() || monitors->empty()) return std::nullopt;
    std::vector<IndicatorRect> rects;
    for (const x11::Monitor& monitor : *monitors) rects.push_back({monitor.x, monitor.y, monitor.width, monitor.height});
    std::optional<std::size_t> chosen;
    // The candidates are tried in order: the active window's centre, then the pointer, then the
    // root origin. A point outside every monitor still picks the nearest, so a later candidate is
    // used only when the earlier one gave no point.
    if (auto point = ActiveWindowCentre(connection, badge)) chosen = MonitorNearest(rects, point->first, point->second);
    if (!chosen) {
      if (auto pointer = connection.Await<xcb_query_pointer_reply_t>(
              xcb_query_pointer(connection.get(), connection.root()).sequence)) {
        chosen = MonitorNearest(rects, pointer->root_x, pointer->root_y);
      }
    }
    if (!chosen) chosen = MonitorNearest(rects, 0, 0);
    if (!chosen) return std::nullopt;
    DisplayMonitor monitor;
    monitor.bounds = rects[*chosen];
    monitor.work_area = monitor.bounds;
    const std::vector<std::uint32_t> work =
        Cardinals(ReadProperty(connection, connection.root(), connection.InternAtom("_NET_WORKAREA"), XCB_ATOM_CARDINAL)
                      .get());
    // The property lists x, y, width and height for each desktop in turn; the first four values,
    // those of the first desktop, are used. With fewer than four the whole monitor stays the work
    // area.
    if (work.size() >= 4) {
      monitor.work_area = Intersect(monitor.bounds, {static_cast<std::int32_t>(work[0]), static_cast<std::int32_t>(work[1]),
                                                     static_cast<std::int32_t>(work[2]), static_cast<std::int32_t>(work[3])});
    }
    auto resources = ReadProperty(connection, connection.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING);
    if (resources && resources->format == 8) {
      // The property's bytes carry no guaranteed terminating NUL, so the view takes its length
      // from the reply.
      const std::string_view text(static_cast<const char*>(xcb_get_property_value(resources.get())),
                                  static_cast<std::size_t>(xcb_get_property_value_length(resources.get())));
      // 96 is both the default and the floor: a missing entry or "Xft.dpi: 72" gives 96, while 144
      // stays 144.
      monitor.dpi = std::max(96, XftDpi(text).value_or(96));
    }
    return monitor;
  }

 private:
  // The centre of the active window in root coordinates, unless it is the badge or unknown.
  static std::optional<std::pair<std::int32_t, std::int32_t>> ActiveWindowCentre(x11::Connection& connection,
                                                                                  xcb_window_t badge) {
    const std::vector<std::uint32_t> active = Cardinals(
        ReadProperty(connection, connection.root(), connection.InternAtom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW).get());
    // Counting the badge itself as active would tie it to the monitor it is already on.
    if (active.empty() || active[0] == XCB_WINDOW_NONE || active[0] == badge) return std::nullopt;
    auto geometry = connection.Await<xcb_get_geometry_reply_t>(xcb_get_geometry(connection.get(), active[0]).sequence);
    if (!geometry) return std::nullopt;
    // A window's geometry is relative to its parent, often a window manager's frame, so its top
    // left corner is translated to root coordinates. A corner at 100 with a width of 800 gives a
    // centre x of 500.
    auto translated = connection.Await<xcb_translate_coordinates_reply_t>(
        xcb_translate_coordinates(connection.get(), active[0], connection.root(), 0, 0).sequence);
    if (!translated) return std::nullopt;
    return std::pair{translated->dst_x + geometry->width / 2, translated->dst_y + geometry->height / 2};
  }
};

// Cairo needs the visual structure, while the screen names its root visual only by id. The
// iterators read the memory that follows the screen structure, so `screen` must be the one inside
// the connection's setup data and not a copy; the returned pointer lives as long as that data.
xcb_visualtype_t* FindVisual(const xcb_screen_t& screen) {
  for (auto depth = xcb_screen_allowed_depths_iterator(&screen); depth.rem != 0; xcb_depth_next(&depth)) {
    for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem != 0; xcb_visualtype_next(&visual)) {
      if (visual.data->visual_id == screen.root_visual) return visual.data;
    }
  }
  return nullptr;
}

class X11IndicatorWindow final : public IndicatorWindow {
 public:
  X11IndicatorWindow(std::string display, std::unique_ptr<CaptureExclusion> exclusion,
                     std::unique_ptr<DisplayLayout> layout)
      : display_(std::move(display)), exclusion_(std::move(exclusion)), layout_(std::move(layout)) {}
  ~X11IndicatorWindow() override { Destroy(); }

  // Leaves the window unmapped; Show makes it visible. After a failure the connection may stay
  // open until Destroy, which uses `created_` to tell whether there is a window to remove.
  bool Create() override {
    auto connection = x11::Connection::Open(display_);
    if (connection.failed()) {
      LogWarn(kComponent, "safe_indicator_no_display", "The safe indicator has no display",
              {{"error_code", connection.error().code}, {"win32", connection.error().win32}});
      return false;
    }
    connection_ = std::move(connection).value();
    xcb_connection_t* c = connection_->get();
    visual_ = FindVisual(connection_->screen());
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
    // Without the shape extension the input region could not be emptied and the badge would
    // swallow clicks, so creation fails instead.
    if (visual_ == nullptr || shape == nullptr || !shape->present) return false;
    window_ = xcb_generate_id(c);
    // Values must follow the order of the mask bits: override-redirect first, then the event mask.
    // Exposure events are what Pump repaints on.
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_EXPOSURE};
    const xcb_void_cookie_t created = xcb_create_window_checked(
        c, XCB_COPY_FROM_PARENT, window_, connection_->root(), 24, 24, 300, 34, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
        connection_->screen().root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    // The checked request waits for the server's verdict, so `created_` is set only for a window
    // that really exists. The error is allocated by XCB and freed here.
    if (xcb_generic_error_t* error = xcb_request_check(c, created)) {
      std::free(error);
      return false;
    }
    created_ = true;
    // Mirrors the geometry given at creation, so Place can tell whether a configure request is
    // needed.
    rect_ = {24, 24, 300, 34};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof kWindowClass, kWindowClass);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(kWindowName.size()), kWindowName.data());
    // WM_NAME above serves older clients; this adds the UTF-8 name, and is skipped if either atom
    // is unavailable.
    const xcb_atom_t utf8 = connection_->InternAtom("UTF8_STRING");
    const xcb_atom_t net_name = connection_->InternAtom("_NET_WM_NAME");
    if (utf8 != XCB_ATOM_NONE && net_name != XCB_ATOM_NONE) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, net_name, utf8, 8,
                          static_cast<std::uint32_t>(kWindowName.size()), kWindowName.data());
    }
    // No input region: pointer events pass through to whatever lies beneath.
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window_, 0, 0, 0,
                         nullptr);
    xcb_flush(c);
    // Reports only a broken connection. Errors of the unchecked property and shape requests arrive
    // later as events, which Pump discards.
    return xcb_connection_has_error(c) == 0;
  }

  bool Protect() override { return exclusion_->Exclude(*connection_, window_); }

  bool Place() override {
    const std::optional<DisplayMonitor> monitor = layout_->MonitorFor(*connection_, window_);
    if (!monitor) return false;
    // Kept for Paint as well, so that the badge's size and its text scale by the same DPI. The
    // floor of 96 also covers layouts other than the X11 one.
    dpi_ = std::max(96, monitor->dpi);
    const IndicatorRect rect = PlaceIndicator(monitor->work_area, dpi_);
    xcb_connection_t* c = connection_->get();
    if (!(rect == rect_)) {
      const std::uint32_t values[] = {static_cast<std::uint32_t>(rect.x), static_cast<std::uint32_t>(rect.y),
                                      static_cast<std::uint32_t>(rect.width), static_cast<std::uint32_t>(rect.height)};
      xcb_configure_window(c, window_,
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                           values);
      rect_ = rect;
    }
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    // Restacked even when the rectangle is unchanged, since another window may have been raised
    // above the badge in the meantime.
    xcb_configure_window(c, window_, XCB_CONFIG_WINDOW_STACK_MODE, above);
    xcb_flush(c);
    return xcb_connection_has_error(c) == 0;
  }

  void Show(const IndicatorActivity& activity) override {
    // Stored before placement, so even if that fails the next exposure repaint uses the new flags.
    activity_ = activity;
    if (!Place()) return;
    if (!mapped_) {
      // Mapping comes before painting because drawing into an unmapped window is lost.
      // Override-redirect keeps the window manager out of the map request, so the server handles
      // both in the order sent.
      xcb_map_window(connection_->get(), window_);
      mapped_ = true;
    }
    Paint();
  }

  void Hide() override {
    if (!mapped_) return;
    xcb_unmap_window(connection_->get(), window_);
    xcb_flush(connection_->get());
    mapped_ = false;
  }

  bool Pump() override {
    xcb_connection_t* c = connection_->get();
    bool exposed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      // The top bit marks events sent by another client and is masked off before comparing. The
      // queue is drained first, so a burst of exposures costs a single repaint.
      exposed = exposed || (event->response_type & 0x7F) == XCB_EXPOSE;
      std::free(event);
    }
    if (exposed && mapped_) Paint();
    return xcb_connection_has_error(c) == 0;
  }

  // Can be called repeatedly, and after a Create that failed halfway; the destructor relies on
  // this. The window is destroyed while the connection still exists.
  void Destroy() override {
    if (!connection_) return;
    if (created_) {
      xcb_destroy_window(connection_->get(), window_);
      // A round trip, so the badge is gone from the screen once Stop returns and not only once the
      // server gets round to reading this connection.
      (void)connection_->Await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(connection_->get()).sequence);
      created_ = false;
      mapped_ = false;
    }
    connection_.reset();
  }

 private:
  void Paint() {
    // Made anew for each paint, so the surface has the size Place last stored and needs no
    // resizing of its own.
    cairo_surface_t* surface = cairo_xcb_surface_create(connection_->get(), window_, visual_, rect_.width, rect_.height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 120 / 255.0, 24 / 255.0, 24 / 255.0);
    cairo_paint(cr);
    const std::string text = SafeIndicatorText(activity_);
    if (!text.empty()) {
      PangoLayout* layout = pango_cairo_create_layout(cr);
      // The resolution turns points into pixels: 9 pt is 12 px at 96 DPI and 24 px at 192. It is
      // set before measuring, and the layout is told of the change so that it does not use stale
      // metrics.
      pango_cairo_context_set_resolution(pango_layout_get_context(layout), dpi_);
      pango_layout_context_changed(layout);
      PangoFontDescription* font = pango_font_description_from_string("Sans 9");
      pango_layout_set_font_description(layout, font);
      // The layout keeps its own copy of the description, so it can be freed at once.
      pango_font_description_free(font);
      pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
      int width = 0;
      int height = 0;
      pango_layout_get_pixel_size(layout, &width, &height);
      cairo_set_source_rgb(cr, 1, 1, 1);
      // Centres the measured text: a width of 200 in a 300 pixel badge starts at x = 50.
      cairo_move_to(cr, (rect_.width - width) / 2.0, (rect_.height - height) / 2.0);
      pango_cairo_show_layout(cr, layout);
      g_object_unref(layout);
    }
    cairo_destroy(cr);
    // Cairo's pending drawing has to reach the XCB queue before the final xcb_flush sends that
    // queue to the server.
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    xcb_flush(connection_->get());
  }

  std::string display_;
  std::unique_ptr<CaptureExclusion> exclusion_;
  std::unique_ptr<DisplayLayout> layout_;
  std::unique_ptr<x11::Connection> connection_;
  xcb_visualtype_t* visual_ = nullptr;
  xcb_window_t window_ = XCB_WINDOW_NONE;
  bool created_ = false;
  bool mapped_ = false;
  IndicatorRect rect_;
  std::int32_t dpi_ = 96;
  IndicatorActivity activity_;
};

}  // namespace

// Walks the text line by line, and the first line starting with the key decides: if its number is
// bad the result is nullopt, even when a later line would parse. In "Xft.dpi:\t119.6" strtod skips
// the tab and the result rounds to 120.
std::optional<std::int32_t> XftDpi(std::string_view resources) {
  constexpr std::string_view kKey = "Xft.dpi:";
  while (!resources.empty()) {
    const std::size_t end = resources.find('\n');
    const std::string_view line = resources.substr(0, end);
    resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
    if (line.substr(0, kKey.size()) != kKey) continue;
    // strtod needs a terminated string, which a view into the resource text is not.
    const std::string value(line.substr(kKey.size()));
    char* parsed_end = nullptr;
    const double dpi = std::strtod(value.c_str(), &parsed_end);
    // Written as !(dpi > 0) so that NaN is refused too; the upper limit also keeps the rounded
    // value within 32 bits.
    if (parsed_end == value.c_str() || !(dpi > 0) || dpi > 10000) return std::nullopt;
    return static_cast<std::int32_t>(std::lround(dpi));
  }
  return std::nullopt;
}

// Compares squared distances in 64 bits, which orders them as the true distances would without a
// root. On a tie the earlier monitor wins, since only a smaller distance replaces the best.
std::optional<std::size_t> MonitorNearest(const std::vector<IndicatorRect>& monitors, std::int32_t x, std::int32_t y) {
  std::optional<std::size_t> best;
  std::int64_t best_distance = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const IndicatorRect& m = monitors[i];
    // The right edge is exclusive. With monitors at 0 and 1920, both 1920 wide, x = 1920 is 1920 -
    // 1919 = 1 away from the first and 0 from the second, so the second is chosen.
    const std::int64_t dx = x < m.x ? m.x - x : (x >= m.x + m.width ? x - (m.x + m.width - 1) : 0);
    const std::int64_t dy = y < m.y ? m.y - y : (y >= m.y + m.height ? y - (m.y + m.height - 1) : 0);
    const std::int64_t distance = dx * dx + dy * dy;
    if (!best || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

std::unique_ptr<CaptureExclusion> CreateX11CaptureExclusion() { return std::make_unique<X11CaptureExclusion>(); }
std::unique_ptr<DisplayLayout> CreateX11DisplayLayout() { return std::make_unique<X11DisplayLayout>(); }

std::unique_ptr<IndicatorWindow> CreateX11IndicatorWindow(std::string display, std::unique_ptr<CaptureExclusion> exclusion,
                                                          std::unique_ptr<DisplayLayout> layout) {
  if (!exclusion) exclusion = CreateX11CaptureExclusion();
  if (!layout) layout = CreateX11DisplayLayout();
  return std::make_unique<X11IndicatorWindow>(std::move(display), std::move(exclusion), std::move(layout));
}

}  // namespace quarnelo
