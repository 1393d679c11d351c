/*
 * Checks how a connection to an X server is opened and what can be read through it. Failures are
 * provoked with display strings that cannot be reached and with a local socket that never replies,
 * and are told apart by error code. The successful path starts a virtual server, connects to the
 * display it reports and reads its monitors over that connection. The monitor-name parser needs no
 * server and is fed EDID blocks built by hand.
 */
#include "platform/x11.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"
#include "support/xvfb.h"

namespace quarnelo::platform::x11 {
namespace {

TEST(X11Test, DisplaysThatCannotBeReached) {
  struct Case {
    std::string display;
    std::string code;
  };
  // The first two strings are refused as display names; the third names a local display, so it
  // fails one step later, at the connection.
  const Case cases[] = {
      {"otherhost:0", "x11.no_display"},
      {"not a display", "x11.no_display"},
      {":65431", "x11.connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    auto connection = Connection::Open(c.display);
    ASSERT_TRUE(connection.failed());
    EXPECT_EQ(connection.error().code, c.code);
  }
  // The value is copied because unsetenv may invalidate the pointer getenv returned; the copy is
  // what restores the variable at the end.
  const char* saved = std::getenv("DISPLAY");
  const std::string old = saved != nullptr ? saved : "";
  ::unsetenv("DISPLAY");
  auto none = Connection::Open();
  ASSERT_TRUE(none.failed());
  EXPECT_EQ(none.error().code, "x11.no_display");
  if (saved != nullptr) ::setenv("DISPLAY", old.c_str(), 1);
}

// A server that accepts the connection and never answers the set-up.
TEST(X11Test, SilentServerTimesOut) {
  // The process id spreads parallel runs over 60000 to 64999: pid 12345 gives display 62345.
  const int number = 60000 + ::getpid() % 5000;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, path.data(), path.size());  // abstract name
  // The length covers the leading zero byte and the path only, since every byte within it counts
  // as part of an abstract name.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size())),
            0);
  // The kernel completes connections to a listening socket without an accept, so the client gets
  // as far as waiting for a reply.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const auto start = std::chrono::steady_clock::now();
  auto connection = Connection::Open(std::string(1, ':').append(std::to_string(number)), std::chrono::milliseconds(300));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(connection.failed());
  EXPECT_EQ(connection.error().code, "x11.timeout");
  EXPECT_EQ(connection.error().win32, static_cast<std::uint32_t>(ETIMEDOUT));
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST(X11Test, ConnectsAndReadsMonitors) {
  auto server = test::Xvfb::Start(1024, 768);
  ASSERT_NE(server, nullptr);
  auto connection = Connection::Open(server->display());
  ASSERT_TRUE(connection.ok()) << connection.error().code;
  EXPECT_EQ(connection.value()->screen().width_in_pixels, 1024);
  auto monitors = ReadMonitors(*connection.value());
  ASSERT_TRUE(monitors.ok());
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].width, 1024);
  EXPECT_EQ((*monitors)[0].height, 768);
  EXPECT_FALSE((*monitors)[0].name.empty());
  EXPECT_FALSE(connection.value()->broken());
}

TEST(X11Test, EdidMonitorName) {
  struct Case {
    std::string name;
    int descriptor;  // 0..3, -1 for none
    std::string text;  // 13 bytes
    std::string expected;
  };
  const Case cases[] = {
      {"first descriptor", 0, "DELL U2720Q\n ", "DELL U2720Q"},
      {"last descriptor", 3, "Studio 27    ", "Studio 27"},
      {"full 13 bytes", 1, "ABCDEFGHIJKLM", "ABCDEFGHIJKLM"},
      {"no name descriptor", -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t edid[128] = {};
    // The four 18-byte descriptors start at bytes 54, 72, 90 and 108, with the type in byte 3.
    for (int d = 0; d < 4; ++d) edid[54 + 18 * d + 3] = 0xFF;  // serial-number descriptors
    if (c.descriptor >= 0) {
      std::uint8_t* block = edid + 54 + 18 * c.descriptor;
      block[3] = 0xFC;
      // The text fills bytes 5 to 17 of the descriptor, so a 13-byte name has no newline or
      // padding to end it.
      std::memcpy(block + 5, c.text.data(), 13);
    }
    EXPECT_EQ(EdidMonitorName(edid, sizeof edid), c.expected);
  }
  EXPECT_EQ(EdidMonitorName(nullptr, 0), "");
}

}  // namespace
}  // namespace quarnelo::platform::x11
