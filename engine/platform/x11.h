// The engine's one layer over the X server (XCB): connections that can never hang on a silent
// server, replies awaited with a deadline, and RandR monitors read in one place. The capture
// catalog, screen capture and the safe indicator use it.
//
// Only local displays are reached (":N", ":N.S", "unix:N", a socket path): the connection's
// socket is the server's Unix socket, abstract name first, then the file. A display on another
// host is reported as absent.
//
// Deadlines: opening fails with "x11.timeout" (ETIMEDOUT) when the server has not completed the
// connection set-up within the deadline (2 s by default); each awaited reply waits at most that
// long, and after one reply timed out the connection counts as broken and every later wait
// returns at once without a reply.
//
// Thread-safety: a Connection belongs to one thread at a time. Free functions take the
// connection they use.
#pragma once

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarnelo::platform::x11 {

inline constexpr std::chrono::milliseconds kDefaultDeadline{2000};

// Frees a reply or error that XCB allocated with malloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

class Connection {
 public:
  // Connects to `display` (the DISPLAY text; empty means the environment's DISPLAY) and
  // completes the set-up within `deadline`. Failure: "x11.no_display" (ENOENT: no display
  // named, or one that is not local), "x11.connect" (errno of socket or connect),
  // "x11.timeout" (ETIMEDOUT), "x11.setup" (the server refused or dropped the connection; XCB's
  // error number). Nothing stays open on failure.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> Open(
      std::string_view display = {}, std::chrono::milliseconds deadline = kDefaultDeadline);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  // The screen the display name selected.
  const xcb_screen_t& screen() const { return *screen_; }
  xcb_window_t root() const { return screen_->root; }

  // Waits for the reply to request `sequence` (a cookie's .sequence). Returns the reply, or null
  // when the server answered with an error, the connection broke or the deadline passed (the
  // connection is then broken for good).
  template <typename T>
  [[nodiscard]] Reply<T> Await(unsigned int sequence) {
    return Reply<T>(static_cast<T*>(AwaitRaw(sequence)));
  }

  // True once the connection failed or a reply timed out.
  [[nodiscard]] bool broken() const;

  // The atom of `name`, or XCB_ATOM_NONE when it cannot be had. One round trip.
  [[nodiscard]] xcb_atom_t InternAtom(std::string_view name);

 private:
  Connection(xcb_connection_t* connection, const xcb_screen_t* screen,
             std::chrono::milliseconds deadline)
      : connection_(connection), screen_(screen), deadline_(deadline) {}
  [[nodiscard]] void* AwaitRaw(unsigned int sequence);

  xcb_connection_t* connection_;
  const xcb_screen_t* screen_;
  std::chrono::milliseconds deadline_;
  bool timed_out_ = false;
};

// One RandR monitor.
struct Monitor {
  std::string name;  // the monitor's atom name
  bool primary = false;
  std::int16_t x = 0, y = 0;
  std::uint16_t width = 0, height = 0;
  std::vector<xcb_randr_output_t> outputs;
};

// The active monitors of the root window (RandR 1.5), in the server's order. Failure:
// "x11.randr" (the extension is missing or older than 1.5, or the request failed).
[[nodiscard]] Result<std::vector<Monitor>> ReadMonitors(Connection& connection);

// The monitor name from the EDID of `output` (descriptor 0xFC), without padding; empty when the
// output has no EDID or no name in it.
[[nodiscard]] std::string OutputEdidName(Connection& connection, xcb_randr_output_t output);

// The monitor name descriptor of an EDID block, as text (bytes as the EDID gives them, cut at
// the line feed, trailing spaces dropped); empty when there is none.
[[nodiscard]] std::string EdidMonitorName(const std::uint8_t* edid, std::size_t size);

}  // namespace quarnelo::platform::x11
