/*
 * Pins down how encoder names become identifiers and how a list of candidates becomes the catalog
 * offered to callers. Identifiers are tested first, since the later tests recompute them from the
 * name to check the catalog's entries. The catalog rules run on a hand-written table with a
 * recording probe, so they need no encoding hardware. The last test asks the real libraries and so
 * depends on the machine it runs on.
 */
#include "output/encoder_catalog.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quarnelo::output {
namespace {

TEST(EncoderCatalogTest, NameBasedUuidMatchesTheStandardVector) {
  // RFC 4122's DNS namespace; the version-5 UUID of "python.org" in it is well known.
  const std::array<std::uint8_t, 16> dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  Result<std::string> id = NameBasedUuid(dns, "python.org");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "{886313E1-3B8A-5372-9B90-0C9AEE199E5D}");
}

TEST(EncoderCatalogTest, IdentifiersAreStableRegistryTextAndDistinct) {
  // The third group starts with 5, the UUID version, and the fourth with 8, 9, A or B, because the
  // variant fixes its top two bits at 10. Braces and hyphens bring the 32 digits to 38 characters.
  const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  std::set<std::string> seen;
  for (const char* name : {"libx264", "h264_vaapi", "hevc_vaapi", "h264_nvenc"}) {
    SCOPED_TRACE(name);
    const std::string id = EncoderIdOf(name);
    EXPECT_EQ(id.size(), 38u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_EQ(id, EncoderIdOf(name));
    // insert reports false for a value already in the set, so two names sharing an identifier fail
    // here.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(EncoderCatalogTest, VideoCodecNames) {
  EXPECT_EQ(VideoCodecName(1), "H.264");
  EXPECT_EQ(VideoCodecName(2), "HEVC");
  EXPECT_EQ(VideoCodecName(0), "unspecified");
  EXPECT_EQ(VideoCodecName(3), "unspecified");
}

// The catalog's rules over candidates, with a probe that answers from the table.
TEST(EncoderCatalogTest, RulesOverFakeCandidates) {
  // Fields in order: codec number, name, long name, hardware, built in.
  const std::vector<EncoderCandidate> candidates = {
      {1, "h264_nvenc", "NVIDIA NVENC H.264 encoder", true, true},  // probe refuses
      {1, "h264_vaapi", "H.264/AVC (VAAPI)", true, true},           // probe accepts
      {1, "h264_qsv", "Quick Sync", true, false},                   // not built in
      {2, "hevc_vaapi", "", true, true},                            // no long name
      {2, "hevc_vaapi", "again", true, true},                       // same id and codec
      {1, "hevc_vaapi", "same id, other codec", true, true},
      {2, "libx265", "libx265 H.265 / HEVC", false, true},          // software HEVC
      {1, "libx264", "", false, true},                              // software, no long name
  };
  // Names are kept in call order, refused ones included. hevc_vaapi is expected three times,
  // because the duplicate is probed as well before it is left out.
  std::vector<std::string> probed;
  const auto probe = [&](const EncoderCandidate& candidate) {
    probed.push_back(candidate.name);
    return candidate.name != "h264_nvenc";
  };
  const std::vector<VideoEncoderInfo> list = BuildEncoderCatalog(candidates, probe);

  struct Expected {
    std::uint32_t codec;
    const char* name;
    const char* display_name;
    bool hardware;
  };
  // Survivors keep the candidates' order. An empty long name is replaced by text made from the
  // kind and the codec, and a repeat is dropped only if identifier and codec both match.
  const Expected expected[] = {
      {1, "h264_vaapi", "H.264/AVC (VAAPI)", true},
      {2, "hevc_vaapi", "Hardware HEVC encoder", true},
      {1, "hevc_vaapi", "same id, other codec", true},
      {1, "libx264", "Software H.264 encoder", false},
  };
  // Must stop the test on a mismatch: the loop indexes expected by the list's size.
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(list[i].codec, expected[i].codec);
    EXPECT_EQ(list[i].encoder_id, EncoderIdOf(expected[i].name));
    EXPECT_EQ(list[i].display_name, expected[i].display_name);
    EXPECT_EQ(list[i].hardware, expected[i].hardware);
    EXPECT_FALSE(list[i].accepts_gpu_frames);
  }
  // Software candidates and absent ones are never probe-opened.
  EXPECT_EQ(probed, (std::vector<std::string>{"h264_nvenc", "h264_vaapi", "hevc_vaapi", "hevc_vaapi",
                                              "hevc_vaapi"}));
}

// This machine has no encoding hardware: the real catalog is libx264 alone, last in the order.
TEST(EncoderCatalogTest, ThisMachineListsLibx264AndAac) {
  Result<std::vector<VideoEncoderInfo>> list = EnumerateVideoEncoders();
  ASSERT_TRUE(list.ok());
  ASSERT_FALSE(list->empty());
  const VideoEncoderInfo& software = list->back();
  EXPECT_EQ(software.codec, 1u);
  EXPECT_EQ(software.encoder_id, EncoderIdOf("libx264"));
  EXPECT_EQ(software.display_name, "libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10");
  EXPECT_FALSE(software.hardware);
  // Compares addresses, so the last entry alone may be software; hardware entries ahead of it
  // would pass.
  for (const VideoEncoderInfo& info : *list) EXPECT_TRUE(info.hardware || &info == &software);
  EXPECT_TRUE(IsAudioEncoderAvailable());
}

}  // namespace
}  // namespace quarnelo::output
