// The parts of the image decoder (capture/image_decoder.h) that FFmpeg alone does not do:
//  - TIFF, read by libtiff (and sample by sample where its RGBA interface falls short);
//  - an icon's transparency mask, applied after FFmpeg's BMP decoder, and an icon's top-down
//    bitmap, handed to that decoder as one;
//  - a BMP's alpha as the format's reference decoders read it, after FFmpeg's BMP decoder;
//  - WebP, read by libwebp (still pictures) and its demuxer (animations).
// Each reads the one descriptor the decoder opened (regular file, size known) with pread, so the
// file is read as the decoder's own guards allow and nothing else is opened.
//
// Thread-safety: no shared state but libtiff's process-wide message handlers, installed once and
// routed per thread; any thread, each call on its own descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/image_decoder.h"
#include "core/error.h"

namespace quarnelo::capture {

// Up to `length` bytes at `offset` of `fd` (fewer only at the end of the file or on an error).
[[nodiscard]] std::size_t ReadFileAt(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t length);

// Turns rows of straight B G R A into premultiplied ones: c x a / 255 rounded to nearest.
void Premultiply(std::vector<std::uint8_t>& bgra);

// Errors shared by the readers, with the decoder's messages.
[[nodiscard]] Error ImageOpenError(std::uint32_t code);
[[nodiscard]] Error ImageFrameError(std::uint32_t code);
[[nodiscard]] Error ImageTooLargeError();

// The first directory's picture of the TIFF file `fd` (`size` bytes), with its rows in the order
// stored (the Orientation tag is left alone, as the other formats' orientations are). Grey, RGB
// and CMYK of unsigned samples that libtiff's RGBA interface does not read whole (CMYK of any
// depth; grey with more than one sample; grey and RGB of 3, 5 to 7 and 9 to 15 bits; RGB of 1 to 4
// bits), with their associated or unassociated alpha sample, are read sample by sample here, each
// sample scaled to the nearest 8-bit level and CMYK drawn as that interface draws 8-bit CMYK;
// everything else (grey of one sample, RGB of 8 or 16 bits, palette, YCbCr and the rest, of every
// compression, tiling and planar layout) as libtiff's RGBA reader gives it. Before any picture memory is taken, a file whose
// strips or tiles cannot hold its picture (outside the file, empty, or fewer bytes than their
// compression needs for their pixels) is refused, with a warning naming the strip or tile
// (component "capture.image", event "tiff_refused"); the picture's memory is then touched only as
// rows arrive. No single allocation of libtiff's exceeds kImageFileMaxBytes; its warnings and
// errors go to the engine's log (component "capture.image", event "libtiff", at most 8 records
// per file and then one that counts the rest), never to standard error. Failure, nothing kept:
// "capture.image_open" (libtiff refuses the file's header or first directory;
// AVERROR_INVALIDDATA), "capture.image_size" (a side of 0), "capture.image_too_large" (a side above
// kImageMaxSide), "capture.image_frame" (strips or tiles that cannot hold the picture, or a picture
// libtiff cannot convert or fails to read whole: AVERROR_INVALIDDATA; no memory: AVERROR(ENOMEM)).
[[nodiscard]] Result<DecodedImage> ReadTiff(int fd, std::uint64_t size);

// The picture of the still WebP file `fd` (`size` bytes), lossy or lossless, with or without
// alpha, as libwebp's own decoder gives it in RGB (a lossy picture's chroma upsampled by libwebp's
// filter: FFmpeg 5.1 handed over the 4:2:0 planes, which libswscale upsampled up to 80 levels off
// at sharp colour edges), into memory touched only as its rows arrive. Failure, nothing kept:
// "capture.image_size" (a side of 0), "capture.image_too_large" (a side above kImageMaxSide),
// "capture.image_frame" (libwebp refuses the file or its picture does not decode:
// AVERROR_INVALIDDATA; no memory: AVERROR(ENOMEM)).
[[nodiscard]] Result<DecodedImage> ReadStillWebP(int fd, std::uint64_t size);

// The first frame of the animated WebP file `fd` (`size` bytes) as it shows on its canvas: the
// frame at its offset, the canvas around it transparent (the background colour is only a hint).
// The canvas's memory is touched only where the frame's rows arrive. Failure, nothing kept:
// "capture.image_size" (an empty canvas), "capture.image_too_large" (a canvas side above
// kImageMaxSide), "capture.image_frame" (the demuxer refuses the file, it holds no frame, or the
// frame does not decode: AVERROR_INVALIDDATA; no memory: AVERROR(ENOMEM)).
[[nodiscard]] Result<DecodedImage> ReadAnimatedWebP(int fd, std::uint64_t size);

// Applies the AND mask of the icon file `fd`'s first picture to `image` (straight B G R A, that
// picture as FFmpeg's BMP decoder gave it), as icon readers draw it: a set bit makes the pixel
// fully transparent. Done for a bitmap of 1, 4, 8, 16 or 24 bits, and of 32 bits whose alpha is
// zero everywhere (FFmpeg then shows it opaque), when the picture is a BI_RGB bitmap with the
// common 40-byte header whose size matches `image` and whose mask lies whole inside its directory
// entry; the mask's rows are in the order of the bitmap's (bottom row first, or top row first for
// a negative height). Anything else (a PNG picture, a 32-bit bitmap with alpha, a mask cut short)
// is left as decoded.
void ApplyIconMask(int fd, DecodedImage& image);

// The first picture of the icon file `fd` (`size` bytes) as a BMP file for FFmpeg's BMP decoder,
// when it is a bitmap with the 40-byte header stored top-down (a negative height) and lying whole
// inside the file: its directory entry behind a BMP file header, the height that of the colour
// rows alone. FFmpeg's icon demuxer hands on that negative height halved, which FFmpeg refuses as
// an invalid size ("Picture size 21x4294967283"). None for any other icon, which the demuxer reads.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> TopDownIconBitmap(int fd, std::uint64_t size);

// Gives `image` (straight B G R A, the picture of the BMP file `fd` as FFmpeg's BMP decoder gave
// it) the alpha the format's reference decoders read: from the alpha mask of a 16-bit BI_BITFIELDS
// bitmap with a header that holds one (56 bytes or more: V3, V4, V5), scaled so that its full value
// is opaque; none (opaque) for a 32-bit BI_RGB bitmap with such a header, whose fourth bytes are
// no alpha. Anything else, and a file whose size differs from `image` or whose rows are cut short,
// is left as decoded (a 32-bit BI_RGB bitmap with the 40-byte header keeps FFmpeg's reading, its
// fourth bytes as alpha unless all are zero, which ImageMagick shares).
void ApplyBitmapAlpha(int fd, DecodedImage& image);

}  // namespace quarnelo::capture
