// The catalog's display and window sections on a private Xvfb server, with the test playing the
// clients and the window manager.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture/catalog.h"
#include "support/xvfb.h"

namespace quarnelo::capture {
namespace {

// The catalogue gets only the display name in environment_, not client_'s connection. X requests
// can wait in a client's buffer, so the window tests call client_->Sync() before List; otherwise
// the catalogue could miss windows or properties just sent.
class CatalogX11Test : public test::XvfbSuite {
 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so it has to be checked
    // here before display() is used.
    if (HasFatalFailure()) return;
    environment_.display = display();
    environment_.device_root = "/nonexistent-device-root";
  }
  // A failed enumeration is recorded without stopping the test and gives an empty list, so callers
  // check the size with an ASSERT before they index into it.
  std::vector<CaptureCatalogEntry> List(SourceKind filter) {
    auto entries = EnumerateCaptureSources(filter, false, environment_);
    EXPECT_TRUE(entries.ok());
    return entries.ok() ? std::move(entries).value() : std::vector<CaptureCatalogEntry>{};
  }
  // A mapped window titled `title` (as _NET_WM_NAME) of the given size.
  xcb_window_t Window(const std::string& title, std::uint16_t width = 320, std::uint16_t height = 240) {
    const xcb_window_t window = client_->CreateWindow(10, 10, width, height);
    // An empty title leaves _NET_WM_NAME unset instead of setting it to an empty string. The
    // Latin-1 case relies on this: its window has WM_NAME only.
    if (!title.empty()) {
      client_->SetProperty(window, "_NET_WM_NAME", client_->Atom("UTF8_STRING"), 8, title.data(),
                           static_cast<std::uint32_t>(title.size()));
    }
    client_->Map(window);
    windows_.push_back(window);
    return window;
  }
  void TearDown() override {
    // gtest runs TearDown even after SetUp failed, so client_ may be null or not connected here.
    if (client_ && client_->ok()) {
      // Properties on the root stay until they are deleted, whatever happens to the windows. A
      // stale stacking list or current desktop could change what a later test on the same server
      // sees.
      client_->DeleteProperty(client_->root(), "_NET_CLIENT_LIST_STACKING");
      client_->DeleteProperty(client_->root(), "_NET_CURRENT_DESKTOP");
    }
    XvfbSuite::TearDown();
  }
  // Formats the id as catalogue ids do, in lower-case hex without padding: window 2097153 gives
  // "0x200001".
  static std::string Handle(xcb_window_t window) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%x", window);
    return text;
  }

  CatalogEnvironment environment_;
};

TEST_F(CatalogX11Test, SkipRulesTitlesAndDetails) {
  const xcb_window_t listed = Window("Listed");
  Window("");  // no title
  // Made without Window() so that it is never mapped, which is why it is added to windows_ by
  // hand.
  const xcb_window_t unmapped = client_->CreateWindow(0, 0, 300, 300);
  windows_.push_back(unmapped);
  // The width of 300 equals the unmapped window's and is near the default 320, so the height of 31
  // is what sets this window apart.
  Window("Short", 300, 31);
  client_->SetAtoms(Window("Utility"), "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_UTILITY"});
  const xcb_window_t dialog = Window("Dialog");
  client_->SetAtoms(dialog, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DIALOG"});
  client_->SetWindows(Window("Owned"), "WM_TRANSIENT_FOR", {listed});
  client_->SetAtoms(Window("Hidden"), "_NET_WM_STATE", {"_NET_WM_STATE_HIDDEN"});
  // In WM_STATE the first value 3 means iconic, and the second is the icon window, here none.
  const std::uint32_t iconic[2] = {3, 0};
  client_->SetProperty(Window("Iconic"), "WM_STATE", client_->Atom("WM_STATE"), 32, iconic, 2);
  // With desktop 0 current, the window on desktop 1 is skipped, while windows that name no desktop
  // stay listed.
  client_->SetCardinal(client_->root(), "_NET_CURRENT_DESKTOP", 0);
  client_->SetCardinal(Window("Elsewhere"), "_NET_WM_DESKTOP", 1);
  const xcb_window_t sticky = Window("Sticky");
  // 0xFFFFFFFF means all desktops, so this window is listed although the value differs from the
  // current desktop.
  client_->SetCardinal(sticky, "_NET_WM_DESKTOP", 0xFFFFFFFF);
  const xcb_window_t latin1 = Window("");
  // One Latin-1 byte, 0xE9, which the catalogue must return as the two UTF-8 bytes C3 A9.
  const std::string cafe = "caf\xE9";
  client_->SetProperty(latin1, "WM_NAME", XCB_ATOM_STRING, 8, cafe.data(), 4);
  // 0xFF cannot occur in UTF-8, so U+FFFD is expected in its place with the text around it kept.
  const xcb_window_t invalid = Window("bad \xFF title");
  const xcb_window_t long_title = Window(std::string(300, 'L'));
  // This is 200 characters but 201 bytes. The expected name keeps the 199 letters and drops the
  // accented one whole, so the limit counts bytes and never splits a character.
  const xcb_window_t accent = Window(std::string(199, 'A') + "\xC3\xA9");
  client_->Sync();

  const auto entries = List(kSourceKindWindow);
  struct Expected {
    xcb_window_t window;
    std::string name;
  };
  // No window manager: the root's children, top (last created) first.
  const Expected expected[] = {
      {accent, std::string(199, 'A') + "\xE2\x80\xA6"},
      {long_title, std::string(200, 'L') + "\xE2\x80\xA6"},
      {invalid, "bad \xEF\xBF\xBD title"},
      {latin1, "caf\xC3\xA9"},
      {sticky, "Sticky"},
      {dialog, "Dialog"},
      {listed, "Listed"},
  };
  ASSERT_EQ(entries.size(), std::size(expected));
  // The windows belong to this very process, so their detail is the test binary's own file name.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(entries[i].kind, kSourceKindWindow);
    EXPECT_EQ(entries[i].source_id, "window:" + Handle(expected[i].window));
    EXPECT_EQ(entries[i].display_name, expected[i].name);
    EXPECT_EQ(entries[i].detail, program);  // the X server knows the client's process
    EXPECT_TRUE(entries[i].available);
  }
  EXPECT_EQ(entries.back().width, 320u);
  EXPECT_EQ(entries.back().height, 240u);
}

// By creation order alone the result would be C, B, A. The property gives B, A, C, so the test
// passes only if the property decides the order.
TEST_F(CatalogX11Test, StackingListOrderAndWindowsTwice) {
  const xcb_window_t a = Window("A");
  const xcb_window_t b = Window("B");
  const xcb_window_t c = Window("C");
  // The window manager's stacking order, bottom to top: C, A, B.
  client_->SetWindows(client_->root(), "_NET_CLIENT_LIST_STACKING", {c, a, b});
  client_->Sync();
  const auto entries = List(kSourceKindNone);
  std::vector<std::string> ids;
  for (const CaptureCatalogEntry& e : entries) {
    if (e.kind == kSourceKindWindow || e.kind == kSourceKindGame) {
      // Marks only that a detail is present, not its text: window entries carry one and game
      // entries do not.
      ids.push_back(e.source_id + (e.detail.empty() ? "" : " +detail"));
    }
  }
  const std::vector<std::string> expected = {
      "window:" + Handle(b) + " +detail", "window:" + Handle(a) + " +detail", "window:" + Handle(c) + " +detail",
      "game:" + Handle(b), "game:" + Handle(a), "game:" + Handle(c)};
  EXPECT_EQ(ids, expected);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().kind, kSourceKindTestPattern);
}

TEST_F(CatalogX11Test, Displays) {
  // Xvfb's one monitor, named after its output; without a primary flag the first is primary.
  auto entries = List(kSourceKindMonitor);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].width, 1280u);
  EXPECT_EQ(entries[0].height, 800u);
  EXPECT_EQ(entries[0].detail, "Primary, 1280x800");
  EXPECT_EQ(entries[0].display_name, entries[0].source_id.substr(std::string("monitor:").size()));

  // An EDID with a name gives the display its name.
  std::vector<std::uint8_t> edid(128, 0);
  // The first descriptor starts at byte 54. Its byte 3 holds the tag, 0xFC for a display name, and
  // its text of 13 bytes starts at byte 5, ended by a newline and padded with spaces.
  edid[54 + 3] = 0xFC;
  const std::string name = "Test Panel\n  ";
  std::copy(name.begin(), name.end(), edid.begin() + 54 + 5);
  client_->SetOutputProperty(client_->FirstOutput(), "EDID", edid);
  entries = List(kSourceKindMonitor);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].display_name, "Test Panel");

  // Two more monitors; the one flagged primary comes first even though the server lists it last.
  client_->AddMonitor("LEFT", 0, 0, 640, 800, false);
  client_->AddMonitor("RIGHT", 640, 0, 640, 800, true);
  entries = List(kSourceKindMonitor);
  // Not an exact count, because the server may still list its own monitor beside the two added
  // ones.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].source_id, "monitor:RIGHT");
  EXPECT_EQ(entries[0].detail, "Primary, 640x800");
  bool left = false;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    // rfind with position 0 matches only at the start, so this checks that no later entry is
    // marked primary.
    EXPECT_EQ(entries[i].detail.rfind("Primary", 0), std::string::npos);
    left = left || entries[i].source_id == "monitor:LEFT";
  }
  EXPECT_TRUE(left);
}

// Uses no fixture, as it needs a display that cannot be reached: the enumeration must still
// succeed, just without monitors, windows or games.
TEST(CatalogNoDisplayTest, XSectionsAreEmpty) {
  CatalogEnvironment environment;
  environment.display = ":65433";
  environment.device_root = "/nonexistent-device-root";
  auto entries = EnumerateCaptureSources(kSourceKindNone, true, environment);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].source_id, "test-pattern:default");
  EXPECT_EQ((*entries)[1].source_id, "ndi:unavailable");
}

}  // namespace
}  // namespace quarnelo::capture
