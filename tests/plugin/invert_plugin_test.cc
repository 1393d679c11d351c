// The example plug-in, loaded as the host loads it, through its two exports only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "quarnelo_plugin.h"
#include "support/programs.h"

namespace {

// Loads the library for each test, finds its two exports and has the second one fill api_, through
// which instances are created, used and destroyed. A failed assertion in SetUp keeps the test body
// from running.
class InvertPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = ::dlopen(quarnelo::test::PluginPath("zorvi.example.invert.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    abi_ = reinterpret_cast<quarnelo_plugin_abi_version_fn>(::dlsym(library_, "quarnelo_plugin_abi_version"));
    get_api_ = reinterpret_cast<quarnelo_video_filter_get_api_fn>(::dlsym(library_, "quarnelo_video_filter_get_api"));
    ASSERT_NE(abi_, nullptr);
    ASSERT_NE(get_api_, nullptr);
    // The caller states the size of its table before the call, because the plug-in checks it
    // before filling the table in.
    api_.struct_size = 48;
    ASSERT_EQ(get_api_(0, &api_, error_, sizeof error_), 0);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, so the handle may be null. The function pointers
    // must not be used after the close.
    if (library_ != nullptr) ::dlclose(library_);
  }

  // The plug-in's output for one BGRA pixel at the given parameter text.
  std::array<std::uint8_t, 4> Filter(const char* params, std::array<std::uint8_t, 4> pixel) {
    void* instance = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(api_.create(params, &instance, error_, sizeof error_), 0);
    std::array<std::uint8_t, 4> out{};
    // The first field is the size of the frame struct; width, height and stride follow, here one
    // pixel in a row of 4 bytes.
    const quarnelo_video_frame frame{32, 1, 1, 4, pixel.data(), out.data()};
    EXPECT_EQ(api_.process(instance, &frame, error_, sizeof error_), 0);
    api_.destroy(instance);
    return out;
  }

  void* library_ = nullptr;
  quarnelo_plugin_abi_version_fn abi_ = nullptr;
  quarnelo_video_filter_get_api_fn get_api_ = nullptr;
  quarnelo_video_filter_api api_{};
  char error_[512] = {};
};

TEST_F(InvertPluginTest, DescribesItself) {
  EXPECT_EQ(abi_(), 0);
  EXPECT_EQ(api_.struct_size, 48u);
  EXPECT_EQ(api_.abi_version, 0u);
  EXPECT_STREQ(api_.id, "zorvi.example.invert");
  EXPECT_STREQ(api_.display_name, "Invert colours");
}

TEST_F(InvertPluginTest, TableRequestsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::int32_t abi;
    std::uint32_t struct_size;
    int result;
    const char* text;
  };
  // 0x80000000 is negative as a signed 32-bit number, so a signed comparison with 48 would refuse
  // it.
  const Case cases[] = {
      {"ABI 1", 1, 48, 2, "The host does not support plugin ABI 0"},
      {"47 bytes", 0, 47, 1, "The host API descriptor is too small"},
      {"huge size read as unsigned", 0, 0x80000000u, 0, ""},
      {"64 bytes", 0, 64, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A table with a canary after its 48th byte: a larger caller table is written only up to 48.
    std::array<unsigned char, 64> table;
    table.fill(0xAB);
    // The size occupies the first 4 bytes, which is why the check of a refused table starts at
    // byte 4.
    std::memcpy(table.data(), &c.struct_size, 4);
    char error[512] = {};
    EXPECT_EQ(get_api_(c.abi, reinterpret_cast<quarnelo_video_filter_api*>(table.data()), error, sizeof error),
              c.result);
    EXPECT_STREQ(error, c.text);
    for (std::size_t i = 48; i < table.size(); ++i) ASSERT_EQ(table[i], 0xAB) << i;
    if (c.result != 0) {
      for (std::size_t i = 4; i < 48; ++i) ASSERT_EQ(table[i], 0xAB) << "refused table changed at " << i;
    }
  }
  char error[512] = {};
  EXPECT_EQ(get_api_(0, nullptr, error, sizeof error), 1);
  EXPECT_STREQ(error, "The host API descriptor is too small");
}

TEST_F(InvertPluginTest, ErrorTextsAreCutToTheBuffer) {
  char small[8];
  std::memset(small, '#', sizeof small);
  // With capacity 1 only the terminator fits, and the byte after it must survive.
  EXPECT_EQ(get_api_(1, &api_, small, 1), 2);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(small[1], '#');
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(get_api_(1, &api_, small, 0), 2);
  EXPECT_EQ(small[0], '#');  // capacity 0: untouched
  EXPECT_EQ(get_api_(1, &api_, small, sizeof small), 2);
  // 8 bytes hold 7 characters and the terminator.
  EXPECT_STREQ(small, "The hos");
  EXPECT_EQ(get_api_(1, &api_, nullptr, 512), 2);  // null buffer: nothing written, no crash
}

TEST_F(InvertPluginTest, StrengthFromParameters) {
  struct Case {
    const char* params;
    std::uint8_t blue;  // of the pixel (10, 20, 30, 255)
  };
  // 245 at strength 1, 10 at strength 0; 0.5 gives 127.5 rounded up.
  const std::string sixty_four = "strength=0." + std::string(53, '5');
  // A missing key or an unreadable number leaves strength 1, and the last strength item wins.
  // Values outside 0 to 1 act as the nearer limit: 2 gives 245 and -1 gives 10. Not-a-number acts
  // as 0.
  const Case cases[] = {
      {"", 245},
      {"gain=3", 245},
      {"strength=0.5", 128},
      {"strength=0.25", 69},  // (245 - 10) × 0.25 + 10 = 68.75
      {"gain=3&strength=0.5", 128},
      {"strength=0.2&strength=0.7", 175},  // 174.5
      {"strength=", 245},
      {"strength=0.5x", 245},
      {"Strength=0.5", 245},
      {sixty_four.c_str(), 245},  // 64 bytes: ignored
      {"strength=2", 245},
      {"strength=-1", 10},
      {"strength=nan", 10},
      {"strength=0&", 10},
      {"&&strength=0", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(Filter(c.params, {10, 20, 30, 255})[0], c.blue);
  }
}

// Colour is inverted against alpha, not against 255, and alpha passes through unchanged. Blue 10
// under alpha 255 becomes 245, while transparent black stays black; 255 - 0 would give a colour
// above its alpha.
TEST_F(InvertPluginTest, PixelsInvertInPremultipliedSpace) {
  EXPECT_EQ(Filter("strength=1", {10, 20, 30, 255}), (std::array<std::uint8_t, 4>{245, 235, 225, 255}));
  EXPECT_EQ(Filter("strength=0", {10, 20, 30, 255}), (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
  EXPECT_EQ(Filter("strength=0.5", {0, 0, 0, 0}), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  // A colour byte above its alpha (not premultiplied) inverts to 0.
  EXPECT_EQ(Filter("", {200, 50, 100, 100}), (std::array<std::uint8_t, 4>{0, 50, 0, 100}));
}

// The channel rule written out plainly, each float operation rounded on its own.
std::uint8_t ExpectedChannel(int c, int a, float s) {
  const int inverted = c <= a ? a - c : 0;
  const float v = (static_cast<float>(inverted) - static_cast<float>(c)) * s + static_cast<float>(c);
  if (v <= 0.0f) return 0;
  if (v >= 255.0f) return 255;
  // The cast truncates, so adding 0.5 rounds halves up: colour 10 under alpha 255 at strength 0.5
  // gives 127.5 and then 128. The two limits above keep the sum within a byte.
  return static_cast<std::uint8_t>(v + 0.5f);
}

// Whole frames go through the vector kernels: every colour under every alpha, rows whose width
// leaves pixels after the last full vector, and a stride with padding that must stay untouched.
TEST_F(InvertPluginTest, FramesMatchTheChannelRuleForEveryColourAndAlpha) {
  // 259 leaves 3 pixels over after vectors of 4, 8, 16 or 32 pixels, and is wide enough for x to
  // run through all 256 colour values.
  constexpr std::uint32_t kWidth = 259;
  constexpr std::uint32_t kHeight = 256;
  constexpr std::uint32_t kStride = kWidth * 4 + 12;
  // The input padding is 0x5A while the output is prefilled with 0xEE, so a kernel that copied
  // whole rows, padding included, would be noticed.
  std::vector<std::uint8_t> in(std::size_t{kStride} * kHeight, 0x5A);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* pixel = &in[y * kStride + 4 * x];
      const std::uint32_t c = x % 256;
      pixel[0] = static_cast<std::uint8_t>(c);
      pixel[1] = static_cast<std::uint8_t>(255 - c);
      // 37 is odd, so as c runs from 0 to 255 this also takes each byte value once per row, in a
      // different order from blue and green.
      pixel[2] = static_cast<std::uint8_t>(c * 37 + y);
      // The row number is the alpha, so low rows hold many colours above their alpha and also
      // exercise the rule that those invert to 0.
      pixel[3] = static_cast<std::uint8_t>(y);
    }
  }
  struct Case {
    const char* params;
    float strength;
  };
  // At 1e-7 the change is too small to alter any byte, so the output equals the input; reading the
  // text as 1 would invert the frame instead.
  const Case cases[] = {
      {"strength=1", 1.0f},    {"strength=0", 0.0f},    {"strength=0.75", 0.75f},
      {"strength=0.5", 0.5f},  {"strength=0.3", 0.3f},  {"strength=0.9999", 0.9999f},
      {"strength=1e-7", 1e-7f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    void* instance = nullptr;
    ASSERT_EQ(api_.create(c.params, &instance, error_, sizeof error_), 0);
    // A new buffer for each case, so that bytes left by the previous strength cannot pass as
    // results.
    std::vector<std::uint8_t> out(in.size(), 0xEE);
    const quarnelo_video_frame frame{32, kWidth, kHeight, kStride, in.data(), out.data()};
    ASSERT_EQ(api_.process(instance, &frame, error_, sizeof error_), 0);
    api_.destroy(instance);
    int mismatches = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const std::uint8_t* source = &in[y * kStride + 4 * x];
        const std::uint8_t* result = &out[y * kStride + 4 * x];
        for (int k = 0; k < 3; ++k) {
          const std::uint8_t expected = ExpectedChannel(source[k], source[3], c.strength);
          // The count goes up on every mismatch, but only the first 5 are printed; a frame has 259
          // x 256 x 3 = 198,912 channels that could fail.
          if (result[k] != expected && ++mismatches <= 5) {
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << k << ": " << int{result[k]} << " not "
                          << int{expected};
          }
        }
        ASSERT_EQ(result[3], source[3]) << x << "," << y;
      }
      for (std::uint32_t b = kWidth * 4; b < kStride; ++b) ASSERT_EQ(out[y * kStride + b], 0xEE) << "padding";
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST_F(InvertPluginTest, InvalidFramesAndArgumentsAreRefused) {
  void* instance = nullptr;
  // Either null argument is refused; the valid call after these two supplies the instance used by
  // the frame cases.
  EXPECT_EQ(api_.create(nullptr, &instance, error_, sizeof error_), 1);
  EXPECT_STREQ(error_, "The host supplied invalid create arguments");
  EXPECT_EQ(api_.create("", nullptr, error_, sizeof error_), 1);
  ASSERT_EQ(api_.create("", &instance, error_, sizeof error_), 0);

  std::vector<std::uint8_t> in(64, 7), out(64, 0xEE);
  struct Case {
    const char* name;
    quarnelo_video_frame frame;
  };
  // Apart from the last, each case spoils one field of a valid 2 x 2 frame with stride 8; stride 7
  // is one byte short of a row.
  const Case cases[] = {
      {"struct size 31", {31, 2, 2, 8, in.data(), out.data()}},
      {"null input", {32, 2, 2, 8, nullptr, out.data()}},
      {"null output", {32, 2, 2, 8, in.data(), nullptr}},
      {"width 0", {32, 0, 2, 8, in.data(), out.data()}},
      {"height 0", {32, 2, 0, 8, in.data(), out.data()}},
      {"stride below width x 4", {32, 2, 2, 7, in.data(), out.data()}},
      // 2^30 × 4 wraps to 0 in 32 bits: the stride check must not let 0 through.
      {"width 2^30", {32, 1u << 30, 1, 0, in.data(), out.data()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared each time, or the message left by the previous case could satisfy the check.
    std::memset(error_, 0, sizeof error_);
    EXPECT_EQ(api_.process(instance, &c.frame, error_, sizeof error_), 1);
    EXPECT_STREQ(error_, "The host supplied an invalid BGRA frame");
    EXPECT_EQ(out[0], 0xEE);
  }
  // This frame is valid, so the refusal in the next call comes from the null instance.
  const quarnelo_video_frame ok{32, 2, 2, 8, in.data(), out.data()};
  EXPECT_EQ(api_.process(nullptr, &ok, error_, sizeof error_), 1);
  EXPECT_EQ(api_.process(instance, nullptr, error_, sizeof error_), 1);
  api_.destroy(instance);
}

}  // namespace
