/*
 * Checks how a camera declaration, a query-like string holding device, size, rate, format and
 * range, is parsed into a CameraSpec and built back from one. Tables of cases drive the parser,
 * the pixel-format names and the capture-card test, and seeded random specs check that building
 * and then parsing loses nothing. The last part writes a custom capture source class identifier
 * into a temporary registry folder, reads it back through the device link, and expects a camera
 * carrying the engine's own class to be refused as a source. That part depends on an environment
 * variable which the fixture sets before and clears after the test.
 */
#include "capture/camera_spec.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "capture/identifier_coding.h"
#include "capture/source_id.h"
#include "platform/registry_store.h"

namespace quarnelo::capture {
namespace {

// Serves both as parser input and as the exact text BuildCameraId must produce, so the key order,
// the lower-case values and the %2F escapes all matter.
const std::string kValid =
    "device=%2Fdev%2Fv4l%2Fby-id%2Fcard&width=1920&height=1080&fps_n=60&fps_d=1&format=nv12&"
    "range=limited";

TEST(CameraSpecTest, ParseDeclarations) {
  struct Case {
    std::string name;
    std::string rest;
    bool ok;
    CameraSpec expected;  // compared when ok
  };
  // The device is fixed to the decoded form of the path in kValid, so a case that parses also
  // proves the percent-decoding.
  auto spec = [](std::uint32_t w, std::uint32_t h, std::uint32_t n, std::uint32_t d,
                 std::string format, std::int32_t range) {
    return CameraSpec{"/dev/v4l/by-id/card", w, h, n, d, std::move(format), range};
  };
  // Swaps the first occurrence only. `from` must occur in the text: otherwise find returns npos
  // and std::string::replace throws std::out_of_range.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // Well-formed numbers outside the limits are clamped, while malformed ones fail the parse. 99999
  // still fits 32 bits and becomes 4096, but 4294967296 is 2^32, one more than a 32-bit value can
  // hold, and is refused.
  const Case cases[] = {
      {"valid", kValid, true, spec(1920, 1080, 60, 1, "nv12", 0)},
      {"full range, upper-case value", replace(kValid, "range=limited", "range=FULL"), true,
       spec(1920, 1080, 60, 1, "nv12", 1)},
      {"format NV12 is stored lower-case", replace(kValid, "nv12", "NV12"), true,
       spec(1920, 1080, 60, 1, "nv12", 0)},
      {"width 8 becomes 16", replace(kValid, "width=1920", "width=8"), true,
       spec(16, 1080, 60, 1, "nv12", 0)},
      {"sizes clamp at 4096", replace(kValid, "height=1080", "height=99999"), true,
       spec(1920, 4096, 60, 1, "nv12", 0)},
      {"denominator 0 becomes 1", replace(kValid, "fps_d=1", "fps_d=0"), true,
       spec(1920, 1080, 60, 1, "nv12", 0)},
      {"rate clamps", replace(replace(kValid, "fps_n=60", "fps_n=4000000"), "fps_d=1", "fps_d=200000"),
       true, spec(1920, 1080, 1'000'000, 100'000, "nv12", 0)},
      {"first width wins", kValid + "&width=640", true, spec(1920, 1080, 60, 1, "nv12", 0)},
      {"every token", replace(kValid, "nv12", "h264"), true, spec(1920, 1080, 60, 1, "h264", 0)},
      {"range missing", replace(kValid, "&range=limited", ""), false, {}},
      {"range empty", replace(kValid, "range=limited", "range="), false, {}},
      {"range other", replace(kValid, "range=limited", "range=tv"), false, {}},
      {"format without pixel format", replace(kValid, "nv12", "i420"), false, {}},
      {"width with a non-digit", replace(kValid, "width=1920", "width=19x0"), false, {}},
      {"width with a sign", replace(kValid, "width=1920", "width=+1920"), false, {}},
      {"width beyond 32 bits", replace(kValid, "width=1920", "width=4294967296"), false, {}},
      {"upper-case key is another key", replace(kValid, "width=", "WIDTH="), false, {}},
      {"device missing", replace(kValid, "device=%2Fdev%2Fv4l%2Fby-id%2Fcard&", ""), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraSpec out;
    // A marker that shows whether a failed parse wrote to its output.
    out.device = "untouched";
    ASSERT_EQ(ParseCameraSpec(c.rest, &out), c.ok);
    if (!c.ok) {
      EXPECT_EQ(out.device, "untouched");
      continue;
    }
    EXPECT_EQ(out.device, c.expected.device);
    EXPECT_EQ(out.width, c.expected.width);
    EXPECT_EQ(out.height, c.expected.height);
    EXPECT_EQ(out.fps_numerator, c.expected.fps_numerator);
    EXPECT_EQ(out.fps_denominator, c.expected.fps_denominator);
    EXPECT_EQ(out.format, c.expected.format);
    EXPECT_EQ(out.range, c.expected.range);
  }
}

TEST(CameraSpecTest, BuildCameraId) {
  CameraSpec spec{"/dev/v4l/by-id/card", 1920, 1080, 60, 1, "nv12", 0};
  EXPECT_EQ(BuildCameraId(spec), kValid);
  // Building clamps as parsing does: 5000 comes out as 4096.
  spec.width = 5000;
  spec.range = 1;
  EXPECT_EQ(BuildCameraId(spec),
            "device=%2Fdev%2Fv4l%2Fby-id%2Fcard&width=4096&height=1080&fps_n=60&fps_d=1&"
            "format=nv12&range=full");
  // A spec that cannot be declared, here through its format and below through its empty device,
  // gives an empty string instead of a partial identifier.
  spec.format = "i420";
  EXPECT_EQ(BuildCameraId(spec), "");
  spec.format = "NV12";
  spec.device.clear();
  EXPECT_EQ(BuildCameraId(spec), "");
}

TEST(CameraSpecTest, RandomDeclarationsRoundTrip) {
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced with the
  // same standard library.
  std::mt19937 random(1214);
  const char* tokens[] = {"nv12", "yuy2", "uyvy", "rgb32", "argb32", "mjpg", "h264"};
  // The length starts at 1 because an empty device has no identifier. Bytes cover 0 to 255, so
  // NUL, '&', '=' and '%' inside a device name must survive the coding. The upper bound of `token`
  // has to follow the size of `tokens`.
  std::uniform_int_distribution<int> byte(0, 255), length(1, 30), token(0, 6), range(0, 1);
  std::uniform_int_distribution<std::uint32_t> any;
  for (int i = 0; i < 500; ++i) {
    CameraSpec spec;
    spec.device.resize(static_cast<std::size_t>(length(random)));
    for (char& c : spec.device) c = static_cast<char>(byte(random));
    // The remainder is 0 to 4080, so the size is 16 to 4096. Sizes and rates stay within the
    // clamping limits; a value outside them would come back changed and break the comparison.
    spec.width = 16 + any(random) % 4081;
    spec.height = 16 + any(random) % 4081;
    spec.fps_numerator = 1 + any(random) % 1'000'000;
    spec.fps_denominator = 1 + any(random) % 100'000;
    spec.format = tokens[token(random)];
    spec.range = range(random);
    CameraSpec back;
    ASSERT_TRUE(ParseCameraSpec(BuildCameraId(spec), &back)) << BuildCameraId(spec);
    EXPECT_EQ(back.device, spec.device);
    EXPECT_EQ(back.width, spec.width);
    EXPECT_EQ(back.height, spec.height);
    EXPECT_EQ(back.fps_numerator, spec.fps_numerator);
    EXPECT_EQ(back.fps_denominator, spec.fps_denominator);
    EXPECT_EQ(back.format, spec.format);
    EXPECT_EQ(back.range, spec.range);
  }
}

TEST(CameraSpecTest, FormatNames) {
  struct Case {
    std::uint32_t fourcc;
    std::string token, label;
  };
  // Several pixel formats may share one token, as BGR32 and XBGR32 share rgb32, and a format
  // without a name gives two empty strings.
  const Case cases[] = {
      {V4L2_PIX_FMT_NV12, "nv12", "NV12"},     {V4L2_PIX_FMT_YUYV, "yuy2", "YUY2"},
      {V4L2_PIX_FMT_UYVY, "uyvy", "UYVY"},     {V4L2_PIX_FMT_BGR32, "rgb32", "RGB32"},
      {V4L2_PIX_FMT_XBGR32, "rgb32", "RGB32"}, {V4L2_PIX_FMT_ABGR32, "argb32", "ARGB32"},
      {V4L2_PIX_FMT_MJPEG, "mjpg", "MJPEG"},   {V4L2_PIX_FMT_JPEG, "mjpg", "MJPEG"},
      {V4L2_PIX_FMT_H264, "h264", "H.264"},    {V4L2_PIX_FMT_YUV420, "", ""},
      {0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fourcc);
    EXPECT_EQ(VideoSubtypeNames(c.fourcc).token, c.token);
    EXPECT_EQ(VideoSubtypeNames(c.fourcc).label, c.label);
    // The way back is compared by token and not by fourcc, since a shared token such as mjpg can
    // return only one of its formats.
    if (!c.token.empty()) {
      const auto fourcc = CameraFormatSubtype(c.token);
      ASSERT_TRUE(fourcc);
      EXPECT_EQ(VideoSubtypeNames(*fourcc).token, c.token);
    }
  }
  EXPECT_EQ(CameraFormatSubtype("MJPG"), V4L2_PIX_FMT_MJPEG);
  EXPECT_FALSE(CameraFormatSubtype(""));
}

TEST(CameraSpecTest, LooksLikeCaptureCard) {
  struct Case {
    int category;
    std::string name;
    bool card;
  };
  // With category 0 the name decides, in any letter case. Category 2 is a card even when named
  // like a webcam, and category 1 is not one even when its name would match.
  const Case cases[] = {
      {0, "USB Video CAPTURE", true}, {0, "Elgato Cam Link 4K", true}, {0, "AVerMedia Live Gamer", true},
      {0, "Game Capture HD60 S", true}, {0, "XR1 box", true},          {0, "Integrated Webcam", false},
      {2, "Integrated Webcam", true},   {1, "Game Capture HD60", false}, {0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LooksLikeCaptureCard(c.category, c.name), c.card);
  }
}

// Gives each test an empty registry folder. Store writes below root_ directly, while the reader
// receives only a link, so the environment variable must name that same folder.
class OwnCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder.
    root_ = std::filesystem::temp_directory_path() /
            ("quarnelo-registry-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    ::setenv("QUARNELO_REGISTRY_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUARNELO_REGISTRY_ROOT");
    std::filesystem::remove_all(root_);
  }
  // Stores `bytes` as the link's value.
  void Store(const std::string& link, const std::string& bytes) {
    ASSERT_TRUE(platform::WriteRegistryValue(root_, DeviceInterfaceKey(link),
                                             "CustomCaptureSourceClsid", bytes)
                    .ok());
  }
  // Builds registry string bytes as UTF-16LE: "x" becomes 'x', 0, 0, 0, the last two being the
  // terminator. Only ASCII input is encoded correctly.
  static std::string RegSz(const std::string& ascii, bool terminated = true) {
    std::string bytes;
    // The braces matter: they make a two-character string, whereas parentheses would ask for `c`
    // copies of NUL.
    for (const char c : ascii) bytes += std::string{c, '\0'};
    if (terminated) bytes += std::string(2, '\0');
    return bytes;
  }
  std::filesystem::path root_;
};

TEST_F(OwnCameraTest, ReadsTheValueAndRecognisesTheEngineClass) {
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: nothing stored
    std::optional<std::string> value;
    bool own;
  };
  // Reading and recognising are judged separately. Text without braces is still returned as the
  // value but does not count as the engine's class, while unterminated, empty or odd-sized data
  // gives no value at all.
  const Case cases[] = {
      {"engine class", RegSz("{D6A8D1C7-3F76-4D07-9EA7-12C6979F83D1}"),
       "{D6A8D1C7-3F76-4D07-9EA7-12C6979F83D1}", true},
      {"engine class in lower case", RegSz("{d6a8d1c7-3f76-4d07-9ea7-12c6979f83d1}"),
       "{d6a8d1c7-3f76-4d07-9ea7-12c6979f83d1}", true},
      {"another class", RegSz("{D6A8D1C7-3F76-4D07-9EA7-12C6979F83D2}"),
       "{D6A8D1C7-3F76-4D07-9EA7-12C6979F83D2}", false},
      {"not a class identifier", RegSz("D6A8D1C7-3F76-4D07-9EA7-12C6979F83D1"),
       "D6A8D1C7-3F76-4D07-9EA7-12C6979F83D1", false},
      {"value ends at its first NUL", RegSz("{D6A8D1C7-3F76-4D07-9EA7-12C6979F83D1}") + RegSz("x"),
       "{D6A8D1C7-3F76-4D07-9EA7-12C6979F83D1}", true},
      {"unterminated", RegSz("{D6A8D1C7-3F76-4D07-9EA7-12C6979F83D1}", false), std::nullopt, false},
      {"empty", RegSz(""), std::nullopt, false},
      {"odd byte count", std::string("\0", 1), std::nullopt, false},
      {"missing", std::nullopt, std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new link per case keeps a value stored by an earlier case from reaching the "missing" one.
    const std::string link = "/dev/v4l/by-id/usb-Quarnelo_" + std::to_string(n++) + "-video-index0";
    if (c.bytes) Store(link, *c.bytes);
    const CameraDeviceIdentity identity{"", ReadCustomCaptureSourceClsid(link)};
    EXPECT_EQ(identity.custom_capture_source_clsid, c.value);
    EXPECT_EQ(IsOwnVirtualCamera(identity), c.own);
    const Status status = RejectOwnVirtualCamera(identity);
    EXPECT_EQ(status.failed(), c.own);
    if (c.own) {
      EXPECT_EQ(status.error().code, "capture.camera_self_reference");
      EXPECT_EQ(status.error().message, "A camera cannot show the picture it is producing.");
      EXPECT_EQ(status.error().win32, 0u);
    }
    // Adding a camera item runs the same test on the identifier's link.
    const Status validated = ValidateCameraSourceId("camera:" + link);
    // Validation is given only the identifier, so it has to look up the registry value itself.
    EXPECT_EQ(validated.failed(), c.own);
    if (c.own) {
      EXPECT_EQ(validated.error().code, "capture.camera_self_reference");
    }
  }
  EXPECT_FALSE(ReadCustomCaptureSourceClsid(""));
  EXPECT_FALSE(ReadCustomCaptureSourceClsid(".."));  // a key that would leave the root
}

}  // namespace
}  // namespace quarnelo::capture
