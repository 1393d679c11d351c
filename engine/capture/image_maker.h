// Makes the pictures of image items, each in a process of its own (`quarnelo-image-decoder`,
// image_decoder/decoder_process.h), so that a make can be ended at any moment: FFmpeg decodes a
// PNG, JPEG, GIF, BMP or ICO picture in one call that cannot be interrupted, and a legal
// 16,000 x 16,000 PNG takes tens of seconds. One maker serves the engine for its life (the
// preview renderer owns it), so makes outlive preview sessions.
//
// Ask(path) never blocks: it hands back a ticket at once, and the maker's own thread opens and
// judges the file (OpenImage: its refusals come back at once, without a process), reads the size
// its header declares, and admits the make to run:
//  - sharing: a make is keyed by the file's identity (fstat: device, inode, size, modification
//    time); a ticket for the same identity joins the make that waits or runs (one process, one
//    picture; each ticket maps its own texture of it);
//  - ending: once the last ticket of a make is dropped, its process is killed at once (SIGKILL
//    through its pidfd) and reaped by the maker's thread; a new make of the same identity waits
//    until the killed one is reaped, so restarts never run two makes of one picture at once;
//  - never behind a big one: a picture that declares at most kSmallPictureBytes of raster
//    (4,096 x 4,096 x 4) starts at once, up to kSmallMakesAtOnce at a time; larger ones run side
//    by side while their declared rasters together stay within kLargeMakesBytes (2 GiB), the
//    smallest first, and one always runs; a picture that declares no size counts as the largest
//    (kImageMaxSide x kImageMaxSide);
//  - bounded: each process may grow its address space by DecoderBudget of its declared size;
//  - shutdown: Shutdown (or destruction) kills every process, reaps them and joins the thread
//    without waiting for any decode.
// The process's log records (libtiff's, FFmpeg's) go into the engine's log as they were made, at
// most kDecoderRecordsPerMake per make (then one record counting the rest).
//
// The picture arrives as a sealed memfd; the maker's thread maps it read-only for each ticket
// (platform::Texture::MapSealed) and maps its pages in pieces, looking between pieces whether the
// ticket was dropped or the maker shuts down, so the render thread neither faults them in nor
// waits for a ticket it drops.
//
// Thread-safety: Ask, Shutdown and DecodersRunning may be called from any thread at once; a ticket
// belongs to one thread at a time and may be destroyed on any thread, also after the maker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "capture/image_decoder.h"
#include "core/error.h"
#include "platform/texture.h"

namespace quarnelo::capture {

inline constexpr char kImageDecoderProgram[] = "quarnelo-image-decoder";
inline constexpr std::uint64_t kSmallPictureBytes = std::uint64_t{4096} * 4096 * 4;
inline constexpr int kSmallMakesAtOnce = 4;
inline constexpr std::uint64_t kLargeMakesBytes = std::uint64_t{2} << 30;
// What a decode needs besides its rasters: the decoders' own tables and buffers, the libraries'
// code and the sanitizers' bookkeeping.
inline constexpr std::uint64_t kDecoderAllowanceBytes = std::uint64_t{256} << 20;
inline constexpr int kDecoderRecordsPerMake = 64;
// A process that sends more messages than this is misbehaving and is ended: far more than its own
// limits let through (FFmpeg's 20 records a second over a minute's decode, libtiff's 9 a file).
inline constexpr int kDecoderMessagesPerMake = 4096;

// The raster a picture of the declared `size` needs (width x height x 4), and for none the largest
// a file may declare.
[[nodiscard]] std::uint64_t DeclaredRasterBytes(const std::optional<DeclaredImageSize>& size);

// How far a decoder process's address space may grow for a picture of `raster` declared bytes:
// three rasters and kDecoderAllowanceBytes. A decode holds at most two or three at once (FFmpeg's
// picture, two rasters for 16-bit samples, beside the BGRA rows it is converted into; then those
// rows beside the texture they are copied to): a PNG of 16-bit RGBA needs 3.1 rasters with the
// libraries' own, a JPEG 2.4.
[[nodiscard]] std::uint64_t DecoderBudget(std::uint64_t raster);

class ImageMaker;
namespace image_making {
struct Shared;
struct TicketState;
}  // namespace image_making

// One ask for a picture. Dropping it (destruction) says the picture is no longer wanted; the
// make ends once no ticket wants it.
class ImageTicket {
 public:
  ~ImageTicket();
  ImageTicket(const ImageTicket&) = delete;
  ImageTicket& operator=(const ImageTicket&) = delete;

  // The size the file's header declares, once the maker's thread has read it; nullopt before, or
  // when the header declares none.
  [[nodiscard]] std::optional<DeclaredImageSize> DeclaredSize() const;

  // Never waits. nullopt while the picture is being made; then once the picture (premultiplied
  // BGRA, read-only), or why there is none, and nullopt again after it was taken. Failures:
  // OpenImage's; the decoder's error as the decoder process returned it; "capture.wic_factory"
  // "The image decoder could not be created" when the process could not be started (errno; the
  // program is missing: ENOENT), ended without an answer (its exit code, or 128 + the signal that
  // ended it: 137 for one killed at its memory limit by the kernel, 134 for an abort) or sent
  // what could not be read (EPROTO), or when the maker shut down first (ECANCELED) or could not
  // start its thread (that errno); "capture.image_pixels" "That image could not be read" when the
  // picture cannot be mapped (errno).
  [[nodiscard]] std::optional<Result<std::unique_ptr<const platform::Texture>>> Take();

 private:
  friend class ImageMaker;
  ImageTicket(std::shared_ptr<image_making::Shared> shared, std::shared_ptr<image_making::TicketState> state)
      : shared_(std::move(shared)), state_(std::move(state)) {}
  std::shared_ptr<image_making::Shared> shared_;
  std::shared_ptr<image_making::TicketState> state_;
};

class ImageMaker {
 public:
  // `program_folder` holds kImageDecoderProgram; empty: the folder of the running program. Starts
  // the maker's thread now rather than at the first Ask, which comes from the render thread, where
  // a thread's start would map its stack and wait for the process's memory map; when it cannot be
  // started (logged), each Ask tries again.
  explicit ImageMaker(std::string program_folder = {});
  ~ImageMaker();  // Shutdown
  ImageMaker(const ImageMaker&) = delete;
  ImageMaker& operator=(const ImageMaker&) = delete;

  // Asks for the picture of the file at `path` (UTF-8). Never waits for the file or a process.
  [[nodiscard]] std::unique_ptr<ImageTicket> Ask(const std::string& path);

  // Kills every decoder process, reaps them, and joins the thread; tickets not answered yet get
  // "capture.wic_factory" (ECANCELED), and so does every later Ask. Returns without waiting for
  // any decode; calling it again does nothing.
  void Shutdown();

  // Decoder processes started and not yet reaped (killed ones among them): for tests and
  // diagnostics.
  [[nodiscard]] std::size_t DecodersRunning() const;

 private:
  // REQUIRES: the shared mutex held. Makes the wake event and starts the thread.
  [[nodiscard]] Status StartThreadLocked();

  std::shared_ptr<image_making::Shared> shared_;  // with the tickets, which may outlive the maker
  std::thread thread_;  // started under the shared mutex by the constructor (or an Ask); joined by Shutdown
};

}  // namespace quarnelo::capture
