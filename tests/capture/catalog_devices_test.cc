// The catalog's device section over a temporary device folder and scripted V4L2 devices.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "capture/camera_spec.h"
#include "capture/catalog.h"
#include "capture/identifier_coding.h"
#include "platform/registry_store.h"
#include "support/fake_video_device.h"
#include "support/log_capture.h"

namespace quarnelo::capture {
namespace {

namespace fs = std::filesystem;
using test::FakeFormat;
using test::FakeFrameSize;
using test::FakeVideoScript;

// These are frame intervals in seconds, the inverse of the rate: 1001/60000 s per frame is
// 60000/1001, about 59.94 frames per second.
constexpr v4l2_fract k60{1, 60};
constexpr v4l2_fract k30{1, 30};
constexpr v4l2_fract k59_94{1001, 60000};

// Builds a small device tree and registry under one temporary folder and points the catalog at
// them through environment_. Device answers come from opener_, which environment_ refers to by
// pointer, so both live in the fixture.
class CatalogDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("quarnelo-catalog-" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process id may have left, which would otherwise
    // add devices to the list.
    fs::remove_all(base_);
    root_ = base_ / "dev";
    fs::create_directories(root_ / "v4l/by-id");
    fs::create_directories(root_ / "v4l/by-path");
    ::setenv("QUARNELO_REGISTRY_ROOT", (base_ / "registry").c_str(), 1);
    environment_.display = ":65432";  // no X server there: the X sections stay empty
    environment_.device_root = root_.string();
    environment_.opener = &opener_;
  }
  void TearDown() override {
    ::unsetenv("QUARNELO_REGISTRY_ROOT");
    fs::remove_all(base_);
  }
  // A node file and, optionally, a stable link to it.
  std::string AddNode(const std::string& node, FakeVideoScript script, const std::string& by_id = "",
                      const std::string& by_path = "") {
    // An ordinary one-byte file is enough to make the node appear in the folder; its behaviour as
    // a device comes from the script registered below.
    std::ofstream(root_ / node).put('\0');
    // The target is relative to the link's own folder, so "../../video0" leads from v4l/by-id back
    // to root_.
    if (!by_id.empty()) fs::create_symlink("../../" + node, root_ / "v4l/by-id" / by_id);
    if (!by_path.empty()) fs::create_symlink("../../" + node, root_ / "v4l/by-path" / by_path);
    opener_.Add((root_ / node).string(), std::move(script));
    // Returns the path the catalog is expected to use in identifiers: the by-id link first, then
    // the by-path link, then the node itself.
    if (!by_id.empty()) return (root_ / "v4l/by-id" / by_id).string();
    if (!by_path.empty()) return (root_ / "v4l/by-path" / by_path).string();
    return (root_ / node).string();
  }
  // A failed enumeration is recorded as a test failure and gives an empty list, so callers can go
  // on without checking.
  std::vector<CaptureCatalogEntry> List(SourceKind filter) {
    auto entries = EnumerateCaptureSources(filter, false, environment_);
    EXPECT_TRUE(entries.ok());
    return entries.ok() ? std::move(entries).value() : std::vector<CaptureCatalogEntry>{};
  }

  fs::path base_, root_;
  test::FakeVideoDeviceOpener opener_;
  CatalogEnvironment environment_;
};

FakeVideoScript Script(std::string card) {
  FakeVideoScript script;
  script.card = std::move(card);
  return script;
}

// Describes a card that should yield five modes: two from YUYV, one for each usable NV12 size and
// one from MJPEG. The repeated interval, the intervals with a zero part, the 8x8 size and the
// YUV420 format add none.
FakeVideoScript CardScript() {
  FakeVideoScript card;
  card.card = "USB Video Capture";
  card.formats = {
      {V4L2_PIX_FMT_YUYV, {{1920, 1080, {k59_94, k60}, V4L2_QUANTIZATION_LIM_RANGE}}},
      {V4L2_PIX_FMT_NV12,
       {{1280, 720, {k60}, V4L2_QUANTIZATION_DEFAULT},
        {1920, 1080, {k60, k60, {0, 30}, {1, 0}}, V4L2_QUANTIZATION_FULL_RANGE},  // repeated, zero parts
        {8, 8, {k60}, V4L2_QUANTIZATION_DEFAULT}}},                                 // too small
      {V4L2_PIX_FMT_YUV420, {{3840, 2160, {k60}, V4L2_QUANTIZATION_DEFAULT}}},      // not named
      {V4L2_PIX_FMT_MJPEG, {{1920, 1080, {k30}, V4L2_QUANTIZATION_DEFAULT}}},
  };
  return card;
}

TEST_F(CatalogDevicesTest, CamerasAndCaptureCardsWithSortedModes) {
  const std::string camera = AddNode("video0", Script("Integrated Webcam"), "usb-Acme_Webcam-video-index0");
  const std::string card = AddNode("video1", CardScript(), "", "pci-0000:00:14.0-usb-0:2:1.0-video-index0");
  FakeVideoScript unreadable = Script("Cam Link 4K");
  // The device opens but listing its formats fails, so it stays in the catalog as an unavailable
  // card.
  unreadable.enum_fmt_errno = EIO;
  const std::string unreadable_link = AddNode("video10", unreadable);
  FakeVideoScript metadata = Script("Integrated Webcam metadata");
  // Without a video capture capability the node is not a camera and must not be listed.
  metadata.capabilities = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  AddNode("video2", metadata);
  FakeVideoScript busy = Script("Busy Camera");
  // A node that cannot be opened is left out altogether, unlike the one whose formats cannot be
  // read.
  busy.open_errno = EBUSY;
  AddNode("video3", busy);
  // The V4L2 card field holds 32 bytes, so this name fills it and leaves no room for a terminating
  // NUL.
  FakeVideoScript unterminated = Script(std::string(32, 'N'));
  AddNode("video4", unterminated);
  // Has the video prefix but no number after it, so it must not become an entry.
  std::ofstream(root_ / "videoX").put('\0');

  const auto entries = List(0);
  ASSERT_EQ(entries.size(), 6u);  // the last is the NDI placeholder
  EXPECT_EQ(entries[5].source_id, "ndi:unavailable");
  EXPECT_EQ(entries[0].kind, kSourceKindTestPattern);
  EXPECT_EQ(entries[0].source_id, "test-pattern:default");
  EXPECT_EQ(entries[0].display_name, "Engine test pattern");
  EXPECT_EQ(entries[0].width, 1920u);
  EXPECT_EQ(entries[0].height, 1080u);

  const CaptureCatalogEntry& cam = entries[1];
  EXPECT_EQ(cam.kind, kSourceKindCamera);
  EXPECT_EQ(cam.source_id, "camera:" + camera);
  EXPECT_EQ(cam.display_name, "Integrated Webcam");
  EXPECT_TRUE(cam.available);
  // A plain camera is listed without modes, hence no size.
  EXPECT_EQ(cam.width, 0u);
  EXPECT_TRUE(cam.formats.empty());

  const CaptureCatalogEntry& c = entries[2];
  EXPECT_EQ(c.kind, kSourceKindCaptureCard);
  EXPECT_EQ(c.camera_source_id, "camera:" + card);
  ASSERT_EQ(c.formats.size(), 5u);
  struct Mode {
    std::uint32_t w, h, n, d;
    std::string raw;
    std::int32_t range;
  };
  // Larger area comes first, then higher rate, then NV12 before other formats, so 1280x720 at 60
  // comes after 1920x1080 at 30. The range is 1 for full, 2 for limited and 0 when the device
  // reports the default.
  const Mode expected[] = {{1920, 1080, 60, 1, "NV12", 1},      {1920, 1080, 60, 1, "YUY2", 2},
                           {1920, 1080, 60000, 1001, "YUY2", 2}, {1920, 1080, 30, 1, "MJPEG", 0},
                           {1280, 720, 60, 1, "NV12", 0}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const CaptureCatalogFormat& f = c.formats[i];
    EXPECT_EQ(f.width, expected[i].w);
    EXPECT_EQ(f.height, expected[i].h);
    EXPECT_EQ(f.fps_numerator, expected[i].n);
    EXPECT_EQ(f.fps_denominator, expected[i].d);
    EXPECT_EQ(f.raw_format, expected[i].raw);
    EXPECT_EQ(f.reported_range, expected[i].range);
    CameraSpec spec;
    // Dropping the prefix leaves a plain declaration, so the camera parser can read a card
    // identifier.
    ASSERT_TRUE(ParseCameraSpec(f.full_source_id.substr(std::string("capture-card:").size()), &spec));
    EXPECT_EQ(spec.device, card);
    EXPECT_EQ(spec.range, 1);
    // The two identifiers of a mode differ only in range; building the limited one from the parsed
    // format token checks the rest of the text.
    EXPECT_EQ(f.limited_source_id, "capture-card:" + BuildCameraId({card, f.width, f.height, f.fps_numerator,
                                                                    f.fps_denominator, spec.format, 0}));
  }
  // The best mode reports full range, so its full-range identifier names the card.
  EXPECT_EQ(c.source_id, c.formats[0].full_source_id);
  EXPECT_EQ(c.width, 1920u);
  EXPECT_EQ(c.height, 1080u);
  EXPECT_TRUE(c.available);
  EXPECT_EQ(c.detail, "5 native modes reported by the device");

  // The unterminated 32-byte name is read to its end; "video4" sorts before "video10".
  EXPECT_EQ(entries[3].display_name, std::string(32, 'N'));

  const CaptureCatalogEntry& u = entries[4];
  EXPECT_EQ(u.kind, kSourceKindCaptureCard);
  // With no mode to declare, the identifier holds just the percent-encoded device path.
  EXPECT_EQ(u.source_id, "capture-card:" + PercentEncode(unreadable_link));
  EXPECT_FALSE(u.available);
  EXPECT_EQ(u.width, 0u);
  EXPECT_TRUE(u.formats.empty());
  EXPECT_EQ(u.detail, "The device is present but its native modes could not be read");
}

TEST_F(CatalogDevicesTest, FiltersAndTheEnginesOwnCamera) {
  testing::CapturedLog log;
  AddNode("video0", Script("Integrated Webcam"), "usb-Acme_Webcam-video-index0");
  AddNode("video1", CardScript());
  const std::string own = AddNode("video2", Script("Zorvi Camera"), "platform-own-video-index0");
  std::string clsid;
  // The class identifier is stored as UTF-16LE, a zero byte after each ASCII character and two
  // more as terminator.
  for (const char ch : std::string(kVirtualCameraClsid)) clsid += std::string{ch, '\0'};
  clsid += std::string(2, '\0');
  // The key is made from the stable link that AddNode returned, so the catalog finds the value
  // only if it looks up that same link.
  ASSERT_TRUE(platform::WriteRegistryValue(base_ / "registry", DeviceInterfaceKey(own),
                                           "CustomCaptureSourceClsid", clsid)
                  .ok());
  struct Case {
    SourceKind filter;
    std::vector<SourceKind> kinds;
  };
  // Kinds with nothing to offer, and numbers that are no known kind, still enumerate successfully
  // and give an empty list.
  const Case cases[] = {
      {0, {kSourceKindTestPattern, kSourceKindCamera, kSourceKindCaptureCard, kSourceKindNdi}},
      {kSourceKindTestPattern, {kSourceKindTestPattern}},
      {kSourceKindCamera, {kSourceKindCamera}},
      {kSourceKindCaptureCard, {kSourceKindCaptureCard}},
      {kSourceKindMonitor, {}},
      {kSourceKindColor, {}},
      {kSourceKindNdi, {kSourceKindNdi}},  // the placeholder: no runtime here
      {13, {}},
      {-1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // The log keeps growing over all cases, so only the difference from this count belongs to the
    // current one.
    const std::size_t hidden_before = log.Events("own_virtual_camera_hidden", "capture.catalog").size();
    std::vector<SourceKind> kinds;
    for (const CaptureCatalogEntry& entry : List(c.filter)) kinds.push_back(entry.kind);
    EXPECT_EQ(kinds, c.kinds);
    const auto enumerated = log.Events("sources_enumerated", "capture.catalog");
    ASSERT_FALSE(enumerated.empty());
    // The last event is the one from the List call above. The default of 99 makes a missing count
    // field fail, as no case expects that many entries.
    EXPECT_EQ(enumerated.back()["fields"].value("count", 99u), c.kinds.size());
    // Hidden once per enumeration that looks at video-input devices.
    const bool devices = c.filter == 0 || c.filter == kSourceKindCamera || c.filter == kSourceKindCaptureCard;
    EXPECT_EQ(log.Events("own_virtual_camera_hidden", "capture.catalog").size() - hidden_before, devices ? 1u : 0u);
  }
  // The engine's own camera is recognised without opening its node.
  for (const std::string& opened : opener_.opened()) EXPECT_NE(opened, (root_ / "video2").string());
}

TEST_F(CatalogDevicesTest, UnreadableDeviceFolderLeavesTheSectionEmpty) {
  testing::CapturedLog log;
  // This folder is never created. The enumeration must still succeed, with a single warning and
  // the entries that need no device.
  environment_.device_root = (base_ / "missing").string();
  const auto entries = List(0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, kSourceKindTestPattern);
  EXPECT_EQ(entries[1].kind, kSourceKindNdi);
  const auto warnings = log.Events("media_foundation_unavailable", "capture.catalog");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].value("level", ""), "warn");
}

TEST(CatalogTest, TruncateDisplayName) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::string e_acute = "\xC3\xA9";
  const std::string ellipsis = "\xE2\x80\xA6";
  // The limit is 200 bytes, not characters, and the ellipsis is added on top. 199 letters plus a
  // two-byte é make 201 bytes; cutting at 200 would split the é, so it is dropped whole. With 198
  // letters the total is exactly 200 and nothing is cut. An invalid byte becomes U+FFFD.
  const Case cases[] = {
      {std::string(300, 'a'), std::string(200, 'a') + ellipsis},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(199, 'a') + e_acute, std::string(199, 'a') + ellipsis},
      {std::string(198, 'a') + e_acute, std::string(198, 'a') + e_acute},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(TruncateDisplayName(c.name), c.expected);
  }
}

TEST(CatalogTest, NativeModeOrder) {
  auto mode = [](std::uint32_t w, std::uint32_t h, std::uint32_t n, std::uint32_t d, std::string raw,
                 std::int32_t range = 0) {
    CaptureCatalogFormat f;
    f.width = w, f.height = h, f.fps_numerator = n, f.fps_denominator = d, f.raw_format = std::move(raw);
    f.reported_range = range;
    return f;
  };
  struct Case {
    std::string name;
    CaptureCatalogFormat first, second;
  };
  // In each pair `first` must sort ahead. Area outweighs rate and format: 4096x4096 at 1 fps in
  // YUY2 precedes 4096x4095 at 1000000 fps in NV12. Rates are compared as fractions, so 60/1
  // precedes 60000/1001, and with equal size and rate MJPEG precedes YUY2.
  const Case cases[] = {
      {"larger area", mode(1920, 1080, 30, 1, "YUY2"), mode(1280, 720, 60, 1, "NV12")},
      {"higher rate", mode(1920, 1080, 60, 1, "NV12"), mode(1920, 1080, 60000, 1001, "YUY2")},
      {"NV12 first", mode(1920, 1080, 60, 1, "NV12"), mode(1920, 1080, 60, 1, "YUY2")},
      {"format text", mode(1920, 1080, 60, 1, "MJPEG"), mode(1920, 1080, 60, 1, "YUY2")},
      {"area in 64 bits", mode(4096, 4096, 1, 1, "YUY2"), mode(4096, 4095, 1000000, 1, "NV12")},
      {"rate in 64 bits", mode(16, 16, 1000000, 1, "YUY2"), mode(16, 16, 999999, 1, "NV12")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(NativeModeBefore(c.first, c.second));
    // Checking the reverse as well shows that the order is strict, as sorting requires.
    EXPECT_FALSE(NativeModeBefore(c.second, c.first));
  }
  EXPECT_TRUE(SameNativeMode(mode(1, 2, 3, 4, "NV12", 1), mode(1, 2, 3, 4, "NV12", 1)));
  // The reported range is part of a mode's identity, so two modes that differ only there are not
  // duplicates.
  EXPECT_FALSE(SameNativeMode(mode(1, 2, 3, 4, "NV12", 1), mode(1, 2, 3, 4, "NV12", 2)));
}

}  // namespace
}  // namespace quarnelo::capture
