/*
 * Checks the rules for the memory shared by the engine and a plug-in host, and the parsing of the
 * settings text that names a plug-in. The frame size decides the offsets and the total size that a
 * header must carry. The header tests start from one filled by InitExchangeHeader and alter it, to
 * see what validation refuses and which later changes to a live header are noticed. The settings
 * test splits a text into the plug-in id and the remaining parameters.
 */
#include "plugin/exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string_view>

#include "plugin/plugin_settings.h"

namespace quarnelo::plugin {
namespace {

// A baseline that passes validation, so that a refusal comes from the fields a test changed
// afterwards.
PluginExchangeHeader ValidHeader(std::uint32_t width, std::uint32_t height) {
  PluginExchangeHeader h{};
  InitExchangeHeader(h, width, height, "x", "");
  return h;
}

TEST(PluginExchangeTest, GeometryOfSmallestAndLargestFrames) {
  const ExchangeGeometry one = GeometryFor(1, 1);
  // The 4800-byte header is followed by the input frame and the output frame: 4800 + 4 = 4804 for
  // the output, and its own 4 bytes end the mapping at 4808.
  EXPECT_EQ(one.frame_bytes, 4u);
  EXPECT_EQ(one.output_offset, 4804u);
  EXPECT_EQ(one.mapping_size, 4808u);
  const ExchangeGeometry largest = GeometryFor(7680, 4320);
  // One frame is 7680 x 4320 x 4 = 132,710,400 bytes, and the mapping holds two.
  EXPECT_EQ(largest.mapping_size, 4800u + 265'420'800u);
}

TEST(PluginExchangeTest, HostRefusesHeadersItCannotTrust) {
  struct Case {
    std::string_view name;
    std::function<void(PluginExchangeHeader&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"valid", [](PluginExchangeHeader&) {}, true},
      {"magic", [](PluginExchangeHeader& h) { h.magic[3] = '1'; }, false},
      {"version", [](PluginExchangeHeader& h) { h.version = 1; }, false},
      {"header size", [](PluginExchangeHeader& h) { h.header_size = 4801; }, false},
      {"width 0", [](PluginExchangeHeader& h) { h.width = 0; }, false},
      {"stride not width x 4", [](PluginExchangeHeader& h) { h.stride += 4; }, false},
      {"frame bytes", [](PluginExchangeHeader& h) { h.frame_bytes -= 1; }, false},
      {"id length 0", [](PluginExchangeHeader& h) { h.plugin_id_length = 0; }, false},
      {"id length 95", [](PluginExchangeHeader& h) { h.plugin_id_length = 95; }, true},
      {"id length 96", [](PluginExchangeHeader& h) { h.plugin_id_length = 96; }, false},
      {"params 4095", [](PluginExchangeHeader& h) { h.params_length = 4095; }, true},
      {"params 4096", [](PluginExchangeHeader& h) { h.params_length = 4096; }, false},
      {"input offset", [](PluginExchangeHeader& h) { h.input_offset = 0; }, false},
      {"output offset", [](PluginExchangeHeader& h) { h.output_offset += 4; }, false},
      {"mapping size", [](PluginExchangeHeader& h) { h.mapping_size += 1; }, false},
      // width × 4 wraps to 0 in 32 bits: a 32-bit check would accept stride 0 and frames of 0 bytes.
      {"width 2^30 wrapping in 32 bits",
       [](PluginExchangeHeader& h) {
         // The other fields take the values wrapped arithmetic would give, so they agree with each
         // other and only the width gives the header away.
         h.width = 1u << 30;
         h.stride = 0;
         h.frame_bytes = 0;
         h.output_offset = 4800;
         h.mapping_size = 4800;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginExchangeHeader h = ValidHeader(16, 9);
    c.change(h);
    // Lengths are judged by their range alone: an id length of 95 passes although the text written
    // is just "x".
    EXPECT_EQ(ValidateExchangeHeader(h), c.valid);
  }
}

TEST(PluginExchangeTest, LiveHeaderMustMatchTheValidatedCopy) {
  const PluginExchangeHeader copy = ValidHeader(16, 9);
  PluginExchangeHeader live = copy;
  live.state = kStateRequested;  // fields the engine may change do not count
  live.request_sequence = 5;
  EXPECT_TRUE(SameCheckedFields(live, copy));
  live.height = 10;
  EXPECT_FALSE(SameCheckedFields(live, copy));
}

TEST(PluginSettingsTest, ParsesIdAndParams) {
  struct Case {
    std::string_view text;
    std::string_view id;      // empty: refused
    std::string_view params;
    std::string_view code;
  };
  const std::string id95(95, 'a');
  const std::string id96(96, 'a');
  // The prefix "plugin=x&" is 9 characters, which leaves 4096 characters of parameters here, one
  // over the limit, and 4095 in the next string. These strings must outlive the cases, whose views
  // point into them.
  const std::string long_params = "plugin=x&" + std::string(4096, 'p');
  const std::string max_params = "plugin=x&" + std::string(4095, 'p');
  const std::string with95 = "plugin=" + id95;
  const std::string with96 = "plugin=" + id96;
  // The last plugin item wins; the other items keep their order, joined by single & signs, and
  // empty ones are dropped.
  const Case cases[] = {
      {"strength=1&plugin=zorvi.example.invert", "zorvi.example.invert", "strength=1", ""},
      {"plugin=a&plugin=b", "b", "", ""},
      {"&&a=1&&plugin=x-y_z.9&b&", "x-y_z.9", "a=1&b", ""},
      {"plugin", "", "", "plugin.invalid_id"},           // no '=': an ordinary item
      {"pluginx=a", "", "", "plugin.invalid_id"},
      {"plugin=", "", "", "plugin.invalid_id"},
      {"plugin=Upper", "", "", "plugin.invalid_id"},
      {"plugin=a/b", "", "", "plugin.invalid_id"},
      {"", "", "", "plugin.invalid_id"},
      {with95, id95, "", ""},
      {with96, "", "", "plugin.invalid_id"},
      {max_params, "x", std::string_view(max_params).substr(9), ""},
      {long_params, "", "", "plugin.params_too_long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto parsed = ParsePluginFilterSettings(c.text);
    if (c.code.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().code;
      EXPECT_EQ(parsed->plugin_id, c.id);
      EXPECT_EQ(parsed->params, c.params);
    } else {
      ASSERT_TRUE(parsed.failed());
      EXPECT_EQ(parsed.error().code, c.code);
      EXPECT_EQ(parsed.error().win32, 0u);
    }
  }
}

}  // namespace
}  // namespace quarnelo::plugin
