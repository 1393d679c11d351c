// The few records, constants and entry points of the NDI 6 runtime the engine uses, written from
// the SDK's published documentation (no SDK file is part of the build). The runtime is loaded at
// run time (ndi_runtime.h); the engine never links against it.
//
// The records are the SDK's x86-64 layouts; the static_asserts below pin their sizes, so a
// mistaken field shows up at compile time rather than as a corrupted frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarnelo::capture::ndi {

// A FourCC as the SDK spells it: the first character in the lowest byte.
constexpr std::uint32_t FourCC(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}
inline constexpr std::uint32_t kFourCCUyvy = FourCC('U', 'Y', 'V', 'Y');
inline constexpr std::uint32_t kFourCCBgra = FourCC('B', 'G', 'R', 'A');
inline constexpr std::uint32_t kFourCCBgrx = FourCC('B', 'G', 'R', 'X');

// Results of a capture call.
inline constexpr int kFrameTypeNone = 0;
inline constexpr int kFrameTypeVideo = 1;
inline constexpr int kFrameTypeAudio = 2;
inline constexpr int kFrameTypeMetadata = 3;
inline constexpr int kFrameTypeError = 4;
inline constexpr int kFrameTypeStatusChange = 100;

inline constexpr int kColorFormatUyvyBgra = 1;  // UYVY for opaque senders, BGRA with alpha
inline constexpr int kBandwidthHighest = 100;

struct Source {
  const char* ndi_name;
  const char* url_address;
};

struct FindCreate {
  bool show_local_sources;
  const char* groups;
  const char* extra_ips;
};

struct RecvCreateV3 {
  Source source_to_connect_to;
  int color_format;
  int bandwidth;
  bool allow_video_fields;
  const char* ndi_recv_name;
};

struct VideoFrameV2 {
  int xres;
  int yres;
  std::uint32_t fourcc;
  int frame_rate_n;
  int frame_rate_d;
  float picture_aspect_ratio;
  int frame_format_type;
  std::int64_t timecode;
  std::uint8_t* data;
  int line_stride_in_bytes;  // shares its place with the data size of compressed formats
  const char* metadata;
  std::int64_t timestamp;
};

struct AudioFrameV2 {
  int sample_rate;
  int no_channels;
  int no_samples;
  std::int64_t timecode;
  float* data;
  int channel_stride_in_bytes;
  const char* metadata;
  std::int64_t timestamp;
};

struct MetadataFrame {
  int length;
  std::int64_t timecode;
  char* data;
};

static_assert(sizeof(Source) == 16);
static_assert(sizeof(FindCreate) == 24);
static_assert(sizeof(RecvCreateV3) == 40);
static_assert(sizeof(VideoFrameV2) == 72 && offsetof(VideoFrameV2, data) == 40);
static_assert(sizeof(AudioFrameV2) == 56 && offsetof(AudioFrameV2, data) == 24);
static_assert(sizeof(MetadataFrame) == 24);

using Instance = void*;
using InitializeFn = bool (*)();
using DestroyFn = void (*)();
using FindCreateFn = Instance (*)(const FindCreate*);
using FindDestroyFn = void (*)(Instance);
using FindWaitFn = bool (*)(Instance, std::uint32_t);
using FindSourcesFn = const Source* (*)(Instance, std::uint32_t*);
using RecvCreateFn = Instance (*)(const RecvCreateV3*);
using RecvDestroyFn = void (*)(Instance);
using RecvCaptureFn = int (*)(Instance, VideoFrameV2*, AudioFrameV2*, MetadataFrame*, std::uint32_t);
using RecvFreeVideoFn = void (*)(Instance, const VideoFrameV2*);
using RecvFreeAudioFn = void (*)(Instance, const AudioFrameV2*);

}  // namespace quarnelo::capture::ndi
