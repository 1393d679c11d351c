// A private Xvfb server for tests (-displayfd picks a free display, -nolisten tcp keeps it off
// the network), with helpers that play a client and the window manager: top-level windows,
// properties, RandR monitors and output properties.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarnelo::test {

class Xvfb {
 public:
  // Starts Xvfb with one screen of `width` x `height` and waits (up to 10 s) for its display
  // number. Null when it cannot start (the failure is reported to GoogleTest).
  static std::unique_ptr<Xvfb> Start(int width = 1280, int height = 800);
  ~Xvfb();  // SIGTERM, then reaps the server

  const std::string& display() const { return display_; }  // ":<n>"
  pid_t pid() const { return pid_; }  // for measuring the server's own CPU time

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// A plain XCB client connection to a test display (owned; disconnects on destruction).
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  xcb_connection_t* get() const { return connection_; }
  xcb_window_t root() const { return root_; }
  bool ok() const { return connection_ != nullptr && xcb_connection_has_error(connection_) == 0; }

  xcb_atom_t Atom(std::string_view name);
  // An unmapped top-level window at (x, y) with the given size.
  xcb_window_t CreateWindow(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height);
  void Map(xcb_window_t window);
  void SetProperty(xcb_window_t window, std::string_view property, xcb_atom_t type, std::uint8_t format,
                   const void* data, std::uint32_t count);
  void SetAtoms(xcb_window_t window, std::string_view property, const std::vector<std::string>& atoms);
  void SetCardinal(xcb_window_t window, std::string_view property, std::uint32_t value);
  void SetWindows(xcb_window_t window, std::string_view property, const std::vector<xcb_window_t>& windows);
  void DeleteProperty(xcb_window_t window, std::string_view property);
  // Adds (or replaces) a RandR monitor without outputs, built as a raw request.
  void AddMonitor(std::string_view name, std::int16_t x, std::int16_t y, std::uint16_t width,
                  std::uint16_t height, bool primary);
  // The first output of the screen and a byte property on it.
  xcb_randr_output_t FirstOutput();
  void SetOutputProperty(xcb_randr_output_t output, std::string_view property, const std::vector<std::uint8_t>& bytes);
  // Waits until the server has handled every request sent so far.
  void Sync();

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
};

// A suite that shares one 1280 x 800 server among its tests, each with a client of its own. Windows
// a test lists in `windows_` are destroyed after it, so the next test starts on an empty screen.
class XvfbSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = Xvfb::Start(1280, 800); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    client_ = std::make_unique<XClient>(server_->display());
    ASSERT_TRUE(client_->ok());
  }
  void TearDown() override {
    if (!client_ || !client_->ok()) return;
    for (const xcb_window_t window : windows_) xcb_destroy_window(client_->get(), window);
    client_->Sync();
  }

  static const std::string& display() { return server_->display(); }

  inline static std::unique_ptr<Xvfb> server_;
  std::unique_ptr<XClient> client_;
  std::vector<xcb_window_t> windows_;
};

}  // namespace quarnelo::test
