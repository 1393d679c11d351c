// The parts of the image decoder (capture/image_decoder.h) that FFmpeg alone does not do:
//  - TIFF, read by libtiff in pieces of a bounded size (and sample by sample where its RGBA
//    interface falls short);
//  - an icon's transparency mask, applied after FFmpeg's BMP decoder, and an icon's top-down
//    bitmap, handed to that decoder as one;
//  - a BMP's 16-bit fields (alpha, and colour of 4 bits) as the format's reference decoders read
//    them, after FFmpeg's BMP decoder;
//  - WebP, read by libwebp (still pictures) and its demuxer (animations).
// Each reads the one descriptor the decoder opened (regular file, size known) with pread, so the
// file is read as the decoder's own guards allow and nothing else is opened, and each writes the
// picture straight into the memory the decoder's allocator gives (a zero-filled BGRA texture,
// rows 4 x width bytes apart): the picture's pixels exist once, never copied whole.
//
// Thread-safety: no shared state but libtiff's process-wide message handlers, installed once and
// routed per thread; any thread, each call on its own descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "capture/image_decoder.h"
#include "core/error.h"
#include "platform/texture.h"

namespace quarnelo::capture {

using Picture = std::unique_ptr<platform::Texture>;

// Up to `length` bytes at `offset` of `fd` (fewer only at the end of the file or on an error).
[[nodiscard]] std::size_t ReadFileAt(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t length);

// The zero-filled picture memory of `width` x `height` from `allocate`, or from
// platform::Texture::Create when `allocate` is empty. Failure: `allocate`'s error unchanged, or
// "capture.image_pixels" "That image could not be read" with Texture::Create's errno.
[[nodiscard]] Result<Picture> AllocatePicture(const PictureAllocator& allocate, std::uint32_t width,
                                              std::uint32_t height);

// Turns `picture`'s straight B G R A into premultiplied: c x a / 255 rounded to nearest.
void Premultiply(platform::Texture& picture);

// Errors shared by the readers, with the decoder's messages. A frame error given a `reason`
// carries it after the fixed sentence ("That image file has no readable frame: <reason>"),
// made valid UTF-8.
[[nodiscard]] Error ImageOpenError(std::uint32_t code);
[[nodiscard]] Error ImageFrameError(std::uint32_t code, std::string_view reason = {});
[[nodiscard]] Error ImageTooLargeError();

// The first directory's picture of the TIFF file `fd` (`size` bytes), with its rows in the order
// stored (the Orientation tag is left alone, as the other formats' orientations are). Grey, RGB
// and CMYK of unsigned samples that libtiff's RGBA interface does not read whole (CMYK of any
// depth; grey with more than one sample; grey and RGB of 3, 5 to 7 and 9 to 15 bits; RGB of 1 to 4
// bits), with their associated or unassociated alpha sample, are read sample by sample here, each
// sample scaled to the nearest 8-bit level and CMYK drawn as that interface draws 8-bit CMYK;
// everything else (grey of one sample, RGB of 8 or 16 bits, palette, YCbCr and the rest, of every
// compression, tiling and planar layout) as the drawing routines of libtiff's RGBA interface give
// it.
//
// Before the picture's memory is asked for, a file is refused, with a warning naming the reason
// (component "capture.image", event "tiff_refused"), when libtiff has no decoder for its
// compression, when its strips or tiles cannot hold its picture (outside the file, empty, or fewer
// bytes than their compression needs for their pixels, where it bounds what a byte becomes), or
// when one tile decodes to more than 32 MiB (its planes together). Then the samples are decoded a
// piece at a time, whatever the compression: a strip of up to 32 MiB whole, a larger one in bands
// of about 1 MiB of rows read one after the other (so each byte of the strip is decoded once), a
// tile whole; each piece is drawn into the picture before the next is read, so a file whose data
// stops early costs the rows it held, not the rows it declared. A strip or tile that ends before
// its pixels do (libtiff's "Not enough data"), and any warning of libjpeg's through libtiff's JPEG
// codec (libjpeg fills a stream that ends early with grey and calls that a warning, and reports
// only the first warning of each strip, so a harmless-looking one may hide that), refuse the
// picture. No single allocation of libtiff's exceeds kImageFileMaxBytes; its warnings and errors go
// to the engine's log (component "capture.image", event "libtiff", at most 8 records per file and
// then one that counts the rest), never to standard error. Failure, nothing kept:
// "capture.image_open" (libtiff refuses the file's header or first directory;
// AVERROR_INVALIDDATA), "capture.image_size" (a side of 0), "capture.image_too_large" (a side above
// kImageMaxSide), "capture.image_frame" (any refusal above, a picture libtiff cannot convert, or
// data that does not decode: AVERROR_INVALIDDATA, the reason carried after the fixed sentence;
// AVERROR(ENOMEM) when a piece's memory cannot be had), or the allocator's.
[[nodiscard]] Result<Picture> ReadTiff(int fd, std::uint64_t size, const PictureAllocator& allocate);

// The picture of the still WebP file `fd` (`size` bytes), lossy or lossless, with or without
// alpha, as libwebp's own decoder gives it in RGB (a lossy picture's chroma upsampled by libwebp's
// filter: FFmpeg 5.1 handed over the 4:2:0 planes, which libswscale upsampled up to 80 levels off
// at sharp colour edges), its rows written into the picture as they are decoded. Failure, nothing
// kept: "capture.image_size" (a side of 0), "capture.image_too_large" (a side above
// kImageMaxSide), "capture.image_frame" (libwebp refuses the file or its picture does not decode:
// AVERROR_INVALIDDATA), or the allocator's.
[[nodiscard]] Result<Picture> ReadStillWebP(int fd, std::uint64_t size, const PictureAllocator& allocate);

// The first frame of the animated WebP file `fd` (`size` bytes) as it shows on its canvas: the
// frame at its offset, the canvas around it transparent (the background colour is only a hint).
// The canvas's memory is touched only where the frame's rows arrive. Failure, nothing kept:
// "capture.image_size" (an empty canvas), "capture.image_too_large" (a canvas side above
// kImageMaxSide), "capture.image_frame" (the demuxer refuses the file, it holds no frame, or the
// frame does not decode: AVERROR_INVALIDDATA), or the allocator's.
[[nodiscard]] Result<Picture> ReadAnimatedWebP(int fd, std::uint64_t size, const PictureAllocator& allocate);

// Applies the AND mask of the icon file `fd`'s first picture to `picture` (straight B G R A, that
// picture as FFmpeg's BMP decoder gave it), as icon readers draw it: a set bit makes the pixel
// fully transparent. Done for a bitmap of 1, 4, 8, 16 or 24 bits, and of 32 bits whose alpha is
// zero everywhere (FFmpeg then shows it opaque), when the picture is a BI_RGB bitmap with the
// common 40-byte header whose size matches `picture` and whose mask lies whole inside its
// directory entry; the mask's rows are in the order of the bitmap's (bottom row first, or top row
// first for a negative height). Anything else (a PNG picture, a 32-bit bitmap with alpha, a mask
// cut short) is left as decoded. Reads the file a row at a time.
void ApplyIconMask(int fd, platform::Texture& picture);

// The first picture of the icon file `fd` (`size` bytes) as a BMP file for FFmpeg's BMP decoder,
// when it is a bitmap with the 40-byte header stored top-down (a negative height) and lying whole
// inside the file: its directory entry behind a BMP file header, the height that of the colour
// rows alone. FFmpeg's icon demuxer hands on that negative height halved, which FFmpeg refuses as
// an invalid size ("Picture size 21x4294967283"). None for any other icon, which the demuxer reads.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> TopDownIconBitmap(int fd, std::uint64_t size);

// Gives `picture` (straight B G R A, the picture of the BMP file `fd` as FFmpeg's BMP decoder
// gave it) the 16-bit fields and the alpha the format's reference decoders read. For a 16-bit
// BI_BITFIELDS bitmap: each colour field of the masks widened to 8 bits by repeating its bits, so
// that its full value is 255 (FFmpeg shifts a 4-bit field: full 4-bit colour read 240; for 5 and 6
// bits the repeat is FFmpeg's own reading), and, with a header that holds an alpha mask (56 bytes
// or more: V3, V4, V5), alpha from that mask scaled so that its full value is opaque. None
// (opaque) for a 32-bit BI_RGB bitmap with such a header, whose fourth bytes are no alpha.
// Anything else, and a file whose size differs from `picture` or whose rows are cut short, is left
// as decoded (a 32-bit BI_RGB bitmap with the 40-byte header keeps FFmpeg's reading, its fourth
// bytes as alpha unless all are zero, which ImageMagick shares). Reads the file a row at a time.
void ApplyBitmapFields(int fd, platform::Texture& picture);

}  // namespace quarnelo::capture
