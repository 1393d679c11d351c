// The pixel programs of the video filters: one full-target pass per call, rows in bands on the
// device's workers.
//
// A pass fills every pixel of its BGRA target. Output pixel (px, py) reads its input at
// uv = uv_rect.xy + ((px + 0.5) / target width, (py + 0.5) / target height) x uv_rect.zw with the
// compositor's sampling (picture_sampling.h) and writes a premultiplied result rounded to 8 bits.
//
// The "straight sample" every program starts from: YUV input converted (BT.709, its range, alpha
// 1); BGRA with straight alpha as stored; opaque BGRA with alpha forced to 1 (an opaque source's
// alpha byte means nothing and is often 0); premultiplied BGRA divided by its alpha (colour 0
// where alpha is not above 0.0001).
//
// Abandoned work (RenderDevice::AbandonableWork, a stopping preview's frame) leaves a target
// unfinished: the blur passes and the sampled programs, which can take long over a large picture,
// look at it before each row (a vertical blur before each column strip).
//
// Thread-safety: stateless; the target must not be read by the same pass.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/render_device.h"
#include "platform/texture.h"
#include "render/picture_sampling.h"

namespace quarnelo::render {

// Pixel programs by filter kind; every other kind copies.
enum FilterProgram : std::int32_t {
  kProgramCopy = 0,
  kProgramChromaKey = 1,
  kProgramColorCorrection = 2,
  kProgramSharpen = 4,
  kProgramBlur = 5,
  kProgramLumaKey = 6,
  kProgramColorKey = 7,
};

// The pass constants, five float4 in this order.
struct FilterConstants {
  float uv_rect[4] = {0, 0, 1, 1};  // u origin, v origin, u extent, v extent
  float p0[4] = {0, 0, 0, 0};       // the filter's parameters
  float p1[4] = {0, 0, 0, 0};
  float texel[4] = {0, 0, 0, 0};    // 1 / width, 1 / height, width, height of the input
  float flags[4] = {0, 0, 0, 0};    // premultiplied, pixel format, full range, straight alpha
};

// One step of RunFilterPrograms: a kind and the constants its pass would get.
struct ProgramStep {
  std::int32_t kind = kProgramCopy;
  FilterConstants constants;
};

// Runs `steps` one after the other from `input` into `target` as RunFilterProgram would pass by
// pass through textures of their own, without those textures: each band keeps the last three rows
// of every step in between (sharpen reads a row's neighbours, so a band also makes the rows just
// outside it), and every such row is rounded to 8 bits as its pass would store it, so the bytes are
// the same. The first step reads `input` with its alpha mode, the others premultiplied BGRA.
// REQUIRES: `input` is drawable BGRA of the target's size and is not `target`; no step is a blur
// (kind 5), and none moves the grid it reads (a crop's uv rect is not used).
void RunFilterPrograms(platform::RenderDevice& device, const std::vector<ProgramStep>& steps, const PictureRef& input,
                       platform::Texture& target);

// Runs the program of `kind` (kinds without a program of their own copy) from `input` into every
// pixel of `target` (BGRA). REQUIRES: `input` is drawable (compositor.h) and is not `target`.
//
// Row kernels make the bytes, within one step of the formula per pass: BGRA pictures read texel
// by texel where the pass's grid is the texture's (filter_rows.h, blur_rows.h); copies of YUV
// pictures on their own pixels through the compositor's converters (yuv_rows.h); everything else
// (YUV pictures, pictures shown at another size, crops of those) sampled once per row into planes
// (sampled_rows.h). Only a blur along columns or along both axes on such input, which the chain
// never runs, takes RunFilterProgramPerPixel.
void RunFilterProgram(platform::RenderDevice& device, std::int32_t kind, const FilterConstants& constants,
                      const PictureRef& input, platform::Texture& target);

// The same pass by the formula texel by texel (each pixel sampled in double coordinates): the
// reference the row kernels are held to.
void RunFilterProgramPerPixel(platform::RenderDevice& device, std::int32_t kind, const FilterConstants& constants,
                              const PictureRef& input, platform::Texture& target);

}  // namespace quarnelo::render
