/*
 * Checks how a filter chain turns a list of filter specs into an ordered set of active steps and
 * runs them over one picture. The fixture builds a device, a pipeline on it, a small patterned
 * picture and a chain bound to that pipeline; a test then calls Configure with a list, Apply with
 * a frame, and reads the returned record and LastError. Failures don't stop the frame: Apply still
 * returns a picture and the reason is left as text. The later tests pin down when the chain may
 * hand back its previous output instead of running again.
 */
#include "render/filter_chain.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarnelo::render {
namespace {

using platform::RenderDevice;
using platform::Texture;
using platform::TextureFormat;

// The id is built from the kind alone, so kind 9 gives "f9" and two filters of one kind in a list
// share an id.
VideoFilterSpec Filter(FilterKind kind, std::string params, bool enabled = true) {
  std::string id = "f";
  id += std::to_string(kind);
  return {std::move(id), kind, std::move(params), enabled};
}

// Member order matters here: members are destroyed in reverse, so the chain goes before the
// pipeline it points to, and the pipeline before the device whose raw pointer and context it was
// created with.
class FilterChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device = RenderDevice::Create({.band_count = 2});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
    // pipeline and picture without checking them.
    ASSERT_TRUE(CreateFilterPipeline(pipeline_, device_.get(), &device_->context()).ok());
    auto picture = Texture::Create(TextureFormat::kBgra8, 8, 6, "test", "test");
    ASSERT_TRUE(picture.ok());
    picture_ = std::move(picture).value();
    // The product is cut to one byte, so i = 7 gives 259 - 256 = 3. As 37 is odd, neighbouring
    // bytes differ and a changed or shifted picture shows up in a comparison.
    for (std::size_t i = 0; i < picture_->size_bytes(); ++i) picture_->data()[i] = static_cast<std::uint8_t>(i * 37);
    chain_.SetPipeline(&pipeline_);
  }
  PictureRef Frame() const { return {picture_->view(), nullptr, 8, 6, 0, 0, false}; }
  std::unique_ptr<RenderDevice> device_;
  FilterPipeline pipeline_;
  std::unique_ptr<Texture> picture_;
  FilterChain chain_;
};

// Lists that change nothing leave the frame untouched, with no working texture made.
TEST_F(FilterChainTest, ListsWithoutActiveFiltersPassTheFrameThrough) {
  struct Case {
    const char* name;
    std::vector<VideoFilterSpec> filters;
  };
  // Radius 0.4 counts as no blur, while the order test below keeps a blur of 0.5, so the two tests
  // together fence in the cut-off. Kinds 0 and 9 show that a kind the chain doesn't handle is
  // dropped without an error.
  const Case cases[] = {
      {"empty", {}},
      {"crop with all margins 0", {Filter(kFilterCrop, "l=0&t=0&r=0&b=0")}},
      {"blur radius 0.4", {Filter(kFilterBlur, "radius=0.4")}},
      {"sharpen amount 0", {Filter(kFilterSharpen, "amount=0")}},
      {"disabled", {Filter(kFilterColorCorrection, "", false)}},
      {"kind 0", {Filter(0, "")}},
      {"kind 9", {Filter(9, "")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain_.Configure(c.filters);
    EXPECT_TRUE(chain_.IsEmpty());
    const PictureRef out = chain_.Apply(Frame());
    EXPECT_EQ(out.view, picture_->view());
    // The alpha mode tells the two paths apart: an untouched frame keeps its 0, while the output
    // of a run carries 1.
    EXPECT_EQ(out.alpha_mode, 0u);
    EXPECT_EQ(chain_.LastError(), "");
  }
}

TEST_F(FilterChainTest, ActiveFiltersKeepTheirOrder) {
  // Only the sharpen with amount 0 should drop out. The plug-in filter counts as active although
  // it can't be run here, because its failure has to surface in Apply.
  chain_.Configure({Filter(kFilterBlur, "radius=0.5"), Filter(kFilterCrop, "l=1"), Filter(kFilterSharpen, "amount=0"),
                    Filter(kFilterColorCorrection, "gamma=1"), Filter(kFilterPlugin, "")});
  const auto active = chain_.ActiveFilters();
  // This must be fatal, since the lines below index the result.
  ASSERT_EQ(active.size(), 4u);
  EXPECT_EQ(active[0]->kind, kFilterBlur);
  EXPECT_EQ(active[1]->kind, kFilterCrop);
  EXPECT_EQ(active[2]->kind, kFilterColorCorrection);
  EXPECT_EQ(active[3]->kind, kFilterPlugin);
}

TEST_F(FilterChainTest, SettingsBecomePassConstants) {
  struct Case {
    const char* name;
    VideoFilterSpec filter;
    FilterStep want;
  };
  // Values not listed keep what a fresh FilterStep holds, and they are compared too, so a setting
  // that leaks into an unrelated constant fails the case. Neither list may have more than four
  // values, as the copy has no bounds check.
  auto step = [](FilterKind kind, std::vector<float> p0, std::vector<float> p1) {
    FilterStep s;
    s.kind = kind;
    std::copy(p0.begin(), p0.end(), s.p0);
    std::copy(p1.begin(), p1.end(), s.p1);
    return s;
  };
  FilterStep crop = step(kFilterCrop, {}, {});
  // The left margin of 70000 is held at 65535, the largest 16-bit value, and the missing r becomes
  // 0.
  crop.crop_left = 65535, crop.crop_top = 2, crop.crop_right = 0, crop.crop_bottom = 4;
  // Out-of-range settings are limited, not rejected: sim=2 becomes 1, amount=9 becomes 4, and
  // hue=270 stops at 180 degrees, which is pi in radians, instead of wrapping round. Reversed luma
  // bounds 0.9 and 0.2 are put in ascending order. Key colours are read as RRGGBB with or without
  // the leading #, so FF8000 gives 1, 128/255, 0.
  const Case cases[] = {
      {"chroma key defaults", Filter(kFilterChromaKey, ""), step(kFilterChromaKey, {0, 1, 0, 0.4f}, {0.08f, 0.5f})},
      {"chroma key colour", Filter(kFilterChromaKey, "key=#FF8000&sim=2"), step(kFilterChromaKey, {1, 128 / 255.0f, 0, 1}, {0.08f, 0.5f})},
      {"colour correction hue", Filter(kFilterColorCorrection, "hue=270&gamma=0"),
       step(kFilterColorCorrection, {0.25f, 0, 0, 1}, {3.1415927f, 1})},
      {"crop", Filter(kFilterCrop, "l=70000&t=2&b=4"), crop},
      {"sharpen", Filter(kFilterSharpen, "amount=9"), step(kFilterSharpen, {4}, {})},
      {"blur default", Filter(kFilterBlur, ""), step(kFilterBlur, {8}, {})},
      {"luma key swapped", Filter(kFilterLumaKey, "low=0.9&high=0.2"), step(kFilterLumaKey, {0.2f, 0.9f, 0.05f}, {})},
      {"colour key", Filter(kFilterColorKey, "key=0000ff&sim=0.5&smooth=0.25"), step(kFilterColorKey, {0, 0, 1, 0.5f}, {0.25f})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FilterStep got = MakeFilterStep(c.filter);
    EXPECT_EQ(got.kind, c.want.kind);
    for (int i = 0; i < 4; ++i) {
      // EXPECT_FLOAT_EQ allows a few units of rounding, which values such as 128/255 and pi need.
      EXPECT_FLOAT_EQ(got.p0[i], c.want.p0[i]) << "p0 " << i;
      EXPECT_FLOAT_EQ(got.p1[i], c.want.p1[i]) << "p1 " << i;
    }
    EXPECT_EQ(got.crop_left, c.want.crop_left);
    EXPECT_EQ(got.crop_top, c.want.crop_top);
    EXPECT_EQ(got.crop_right, c.want.crop_right);
    EXPECT_EQ(got.crop_bottom, c.want.crop_bottom);
  }
}

TEST_F(FilterChainTest, PlugInFiltersAreBypassedAndReported) {
  // The plug-in stands first so that the crop can prove the chain carries on after a failed step:
  // 8 columns less 2 on the left leave 6.
  chain_.Configure({Filter(kFilterPlugin, "plugin=x"), Filter(kFilterCrop, "l=2")});
  const PictureRef out = chain_.Apply(Frame());
  EXPECT_EQ(chain_.LastError(), "The isolated plugin host is not installed");
  EXPECT_EQ(out.width, 6u);  // the crop still ran
  EXPECT_EQ(out.alpha_mode, 1u);

  chain_.Configure({Filter(kFilterCrop, "l=2")});  // a new list clears the error
  EXPECT_EQ(chain_.LastError(), "");
}

TEST_F(FilterChainTest, WithoutAPipelineFramesPassUnfiltered) {
  FilterChain lonely;
  lonely.Configure({Filter(kFilterColorCorrection, "")});
  EXPECT_EQ(lonely.Apply(Frame()).view, picture_->view());
  EXPECT_EQ(lonely.LastError(), "The filter chain has no render device");

  // A pipeline whose creation failed is handed over as a non-null pointer, so the chain has to
  // look at its state, not just at the pointer, to report the same error as with no pipeline at
  // all.
  FilterPipeline pipeline;
  const Status status = CreateFilterPipeline(pipeline, nullptr, nullptr);
  ASSERT_TRUE(status.failed());
  EXPECT_EQ(status.error().code, "render.filter_device");
  EXPECT_EQ(status.error().message, "The filter chain needs a render device");
  lonely.SetPipeline(&pipeline);
  EXPECT_EQ(lonely.Apply(Frame()).view, picture_->view());
  EXPECT_EQ(lonely.LastError(), "The filter chain has no render device");
}

TEST_F(FilterChainTest, NonEmptyChainOutputsPremultipliedBgraForNv12AndReusesItsTextures) {
  auto luma = Texture::Create(TextureFormat::kR8, 8, 6, "t", "t");
  // NV12 keeps one chroma pair for each 2 by 2 block of luma, hence 4 by 3 for an 8 by 6 picture.
  auto chroma = Texture::Create(TextureFormat::kR8G8, 4, 3, "t", "t");
  ASSERT_TRUE(luma.ok() && chroma.ok());
  // In video-range YUV, luma 235 with both chroma values at the neutral 128 is full white, so each
  // byte of the converted pixel should be 255.
  std::memset((*luma)->data(), 235, (*luma)->size_bytes());
  std::memset((*chroma)->data(), 128, (*chroma)->size_bytes());
  const PictureRef nv12{(*luma)->view(), (*chroma)->view(), 8, 6, 0, 1, false};
  chain_.Configure({Filter(kFilterColorCorrection, "")});
  const PictureRef first = chain_.Apply(nv12);
  EXPECT_EQ(first.pixel_format, 0u);
  EXPECT_EQ(first.alpha_mode, 1u);
  EXPECT_EQ(first.chroma, nullptr);
  EXPECT_EQ(first.view->format(), TextureFormat::kBgra8);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(first.view->row(0)[c], 255);
  const PictureRef second = chain_.Apply(nv12);
  // Equal addresses mean the second run made no new output texture.
  EXPECT_EQ(second.view, first.view);
  chain_.Configure({Filter(kFilterColorCorrection, "")});  // the same list: nothing changes
  EXPECT_EQ(chain_.Apply(nv12).view, first.view);
  // The list is still active here, but a picture lacking its second plane can't be converted, so
  // it comes back as it went in.
  const PictureRef unchanged = chain_.Apply({(*luma)->view(), nullptr, 8, 6, 0, 1, false});  // NV12 without chroma
  EXPECT_EQ(unchanged.view, (*luma)->view());
}

// A picture whose record and content revision are those of the last run is not filtered again:
// the source promises the same pixels, so the chain shows its last output (here the proof is a
// picture changed behind that promise). Anything else runs the filters.
TEST_F(FilterChainTest, UnchangedPicturesAreNotFilteredAgain) {
  struct Case {
    const char* name;
    std::uint64_t content;             // of the second run (the first had 7)
    bool new_list = false;             // the list is set again with other settings in between
    bool straight = false;             // the second record has another alpha mode
    bool reused;
  };
  const Case cases[] = {
      {"the same revision", 7, false, false, true},
      {"a source that cannot tell", 0, false, false, false},
      {"a revision that moved", 8, false, false, false},
      {"a new filter list", 7, true, false, false},
      {"another frame record", 7, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chain for each case keeps the output of the previous case from being taken for a
    // match.
    FilterChain chain;
    chain.SetPipeline(&pipeline_);
    chain.Configure({Filter(kFilterColorCorrection, "gamma=1.5")});
    // The previous case left the picture filled with 0x80, so the pattern has to be restored
    // before the first run.
    for (std::size_t i = 0; i < picture_->size_bytes(); ++i) picture_->data()[i] = static_cast<std::uint8_t>(i * 37);
    // For the case with revision 0 both runs pass 0, which shows that two equal zeros still don't
    // count as unchanged.
    const PictureRef first = chain.Apply(Frame(), c.content == 0 ? 0 : 7);
    // The bytes are copied because a second run may write into the same texture; comparing views,
    // or reading the first one later, couldn't tell reuse from a new run.
    const std::vector<std::uint8_t> before(first.view->data(), first.view->data() + first.view->texture().size_bytes());
    std::memset(picture_->data(), 0x80, picture_->size_bytes());
    // The settings must really differ, as setting an identical list changes nothing.
    if (c.new_list) chain.Configure({Filter(kFilterColorCorrection, "gamma=1.6")});
    PictureRef frame = Frame();
    if (c.straight) frame.alpha_mode = 2;
    const PictureRef second = chain.Apply(frame, c.content);
    const bool same = std::memcmp(second.view->data(), before.data(), before.size()) == 0;
    EXPECT_EQ(same, c.reused);
    EXPECT_EQ(chain.LastError(), "");
  }
}

// A run that failed, or a list with a plug-in filter (whose exchange with its host goes on every
// frame), is never shown again without running.
TEST_F(FilterChainTest, FailedRunsAndPlugInListsAreNeverReused) {
  chain_.Configure({Filter(kFilterPlugin, "plugin=x"), Filter(kFilterColorCorrection, "gamma=1.5")});
  (void)chain_.Apply(Frame(), 7);
  EXPECT_EQ(chain_.LastError(), "The isolated plugin host is not installed");
  // The record and revision stay the same for the second call, so only the plug-in in the list can
  // force a new run.
  std::memset(picture_->data(), 0x80, picture_->size_bytes());
  const PictureRef again = chain_.Apply(Frame(), 7);
  EXPECT_EQ(chain_.LastError(), "The isolated plugin host is not installed");
  EXPECT_EQ(again.view->row(0)[3], 255);  // the picture of this call, 0x80 everywhere, opaque
  // Byte 4 of row 1 is the blue of its second pixel. In the uniform picture it must match the
  // first pixel; in the pattern, with 32-byte rows, the two source bytes were 0 and 52, so an old
  // output would fail.
  EXPECT_EQ(again.view->row(0)[0], again.view->row(1)[4]);
}

}  // namespace
}  // namespace quarnelo::render
