// Costs the receive threads of NDI and browser sources pay per picture, each beside its plain
// reference: an NDI video copy against memcpy of the same bytes, ConvertNdiAudio against
// swr_convert of the same block, and a browser picture (base64, PNG, BGRA) against libavcodec
// decoding the same PNG alone. Last, the pictures per second a browser source receives from a
// page that changes on every animation frame, at 640 x 360 and 1080p (bound by Chromium).
#include <benchmark/benchmark.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "capture/browser_source.h"
#include "capture/ndi_source.h"
#include "capture/png_frame_decoder.h"
#include "core/crypto.h"
#include "platform/render_device.h"
#include "support/page_server.h"

namespace quarnelo::capture {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The argument is the bytes per pixel, so each row matches an NDI format below: 2 copies 1920 x
// 1080 x 2 = 4,147,200 bytes, as for uyvy, and 4 copies 8,294,400, as for bgra and bgrx.
void BM_MemcpyNdiBytes(benchmark::State& state) {
  const std::size_t bytes = std::size_t{kWidth} * kHeight * static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> from(bytes, 7), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    // Makes the compiler assume the written bytes are read, so it cannot drop the copy whose
    // result nothing else uses.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyNdiBytes)->Arg(2)->Arg(4);

void BM_CopyNdiVideo1080p(benchmark::State& state, std::uint32_t fourcc, int bytes_per_pixel) {
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * bytes_per_pixel, 7);
  ndi::VideoFrameV2 frame{};
  frame.xres = kWidth;
  frame.yres = kHeight;
  frame.fourcc = fourcc;
  // Rows are packed without padding, 3,840 bytes for uyvy and 7,680 for the four-byte formats, so
  // the frame holds exactly as many bytes as its memcpy row.
  frame.line_stride_in_bytes = kWidth * bytes_per_pixel;
  // The frame only points at `pixels`, which therefore has to stay alive and unresized through the
  // loop.
  frame.data = pixels.data();
  // Declared outside the loop so that storage it holds is carried from one iteration to the next.
  NdiVideoFrame out;
  for (auto _ : state) {
    if (!CopyNdiVideo(frame, &out)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.pixels.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_CopyNdiVideo1080p, uyvy, ndi::kFourCCUyvy, 2);
BENCHMARK_CAPTURE(BM_CopyNdiVideo1080p, bgra, ndi::kFourCCBgra, 4);
BENCHMARK_CAPTURE(BM_CopyNdiVideo1080p, bgrx, ndi::kFourCCBgrx, 4);

constexpr int kAudioSamples = 1024;
constexpr int kAudioRate = 44100;

// Two planes back to back, the first channel at 0 and the second at kAudioSamples. The ramp
// repeats every 97 samples, which does not divide 1024, so the planes differ: the second starts at
// 54/97, the first at 0.
std::vector<float> StereoPlanes() {
  std::vector<float> planes(2 * kAudioSamples);
  for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<float>(i % 97) / 97.0f;
  return planes;
}

void BM_ConvertNdiAudio(benchmark::State& state) {
  const std::vector<float> planes = StereoPlanes();
  for (auto _ : state) {
    // The last argument is the distance between the planes in bytes: 1024 floats of 4 bytes, 4096.
    // The result is a new vector each time, so its allocation is part of the timing, while the
    // libswresample row writes into one buffer.
    std::vector<float> out = ConvertNdiAudio(planes.data(), kAudioRate, 2, kAudioSamples, kAudioSamples * 4);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ConvertNdiAudio);

// The same block through libswresample: planar float at 44.1 kHz to interleaved float at 48 kHz.
void BM_SwrConvertSameBlock(benchmark::State& state) {
  const std::vector<float> planes = StereoPlanes();
  SwrContext* swr = nullptr;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, 48000, &stereo, AV_SAMPLE_FMT_FLTP, kAudioRate, 0,
                          nullptr) < 0 ||
      swr_init(swr) < 0) {
    state.SkipWithError("swr_init failed");
    // The context may already be allocated when swr_init fails; swr_free also accepts a pointer
    // that is still null.
    swr_free(&swr);
    return;
  }
  // An upper bound in samples per channel, plus some spare: 1024 samples at 44.1 kHz become about
  // 1,115 at 48 kHz. The buffer below doubles it because both channels are interleaved there.
  const int capacity = swr_get_out_samples(swr, kAudioSamples) + 64;
  std::vector<float> out(static_cast<std::size_t>(capacity) * 2);
  // Planar input takes one pointer per channel; the interleaved output below needs a single one.
  const std::uint8_t* in[2] = {reinterpret_cast<const std::uint8_t*>(planes.data()),
                               reinterpret_cast<const std::uint8_t*>(planes.data() + kAudioSamples)};
  for (auto _ : state) {
    std::uint8_t* target[1] = {reinterpret_cast<std::uint8_t*>(out.data())};
    const int frames = swr_convert(swr, target, capacity, in, kAudioSamples);
    benchmark::DoNotOptimize(frames);
    benchmark::ClobberMemory();
  }
  swr_free(&swr);
}
BENCHMARK(BM_SwrConvertSameBlock);

// A 1080p PNG with alpha as a browser's screencast sends it, written by the ffmpeg program.
std::vector<std::uint8_t> BrowserPng() {
  // The process id in the name keeps benchmark processes running at the same time from overwriting
  // each other's picture.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("quarnelo-bench-" + std::to_string(::getpid()) + ".png")).string();
  const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080 -frames:v 1 "
                           "-vf format=rgba '" + path + "'";
  std::vector<std::uint8_t> bytes;
  // An empty result stands for failure, and both callers test for it before they use the bytes.
  if (std::system(make.c_str()) != 0) return bytes;
  std::ifstream in(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(path);
  return bytes;
}

void BM_BrowserPicture1080p(benchmark::State& state) {
  const std::vector<std::uint8_t> png = BrowserPng();
  if (png.empty()) {
    state.SkipWithError("ffmpeg could not write the picture");
    return;
  }
  // Encoded once, outside the timing, since the receiving side only pays for the decoding.
  const std::string base64 = Base64Encode(png);
  PngFrameDecoder decoder(4096);
  BgraPicture picture;
  for (auto _ : state) {
    const std::optional<Bytes> bytes = Base64Decode(base64);
    // The order matters: an empty optional ends the test before it is dereferenced.
    if (!bytes || decoder.Decode(*bytes, &picture).failed()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(picture.pixels.data());
  }
}
BENCHMARK(BM_BrowserPicture1080p)->Unit(benchmark::kMillisecond);

void BM_AvcodecPng1080pAlone(benchmark::State& state) {
  std::vector<std::uint8_t> png = BrowserPng();
  if (png.empty()) {
    state.SkipWithError("ffmpeg could not write the picture");
    return;
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // An error set before the loop makes it run no iterations, so control still reaches the frees at
  // the end, which accept null.
  if (context == nullptr || avcodec_open2(context, codec, nullptr) < 0) state.SkipWithError("no PNG decoder");
  // libavcodec may read past the end of its input and requires this many zeroed bytes there.
  // Resizing can move the storage, so the packet takes its pointer only afterwards.
  png.resize(png.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  for (auto _ : state) {
    packet->data = png.data();
    // The size leaves the padding out, so the decoder sees only the PNG itself.
    packet->size = static_cast<int>(png.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    if (avcodec_send_packet(context, packet) < 0 || avcodec_receive_frame(context, frame) < 0) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(frame->data[0]);
    // Gives up the decoded picture's buffer before the next round.
    av_frame_unref(frame);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
}
BENCHMARK(BM_AvcodecPng1080pAlone)->Unit(benchmark::kMillisecond);

// A page that repaints all of itself on every animation frame.
constexpr char kAnimatedPage[] =
    "<html><body style='margin:0'><div id=d style='width:100vw;height:100vh'></div><script>"
    "var h=0;function step(){h=(h+7)%360;d.style.background='linear-gradient(90deg,hsl('+h+',80%,50%),hsl('+"
    "(h+180)+',80%,50%))';requestAnimationFrame(step);}step();</script></body></html>";

// Pictures per second over a few seconds, once the first has arrived; the render thread's part
// (CurrentFrame) runs at 60 Hz as the renderer would call it.
void BM_BrowserScreencastRate(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  auto server = test::PageServer::Start({{"/animated", test::HtmlPage(kAnimatedPage)}});
  auto device = platform::RenderDevice::Create({1, false});
  const std::string profile =
      (std::filesystem::temp_directory_path() / ("quarnelo-bench-browser-" + std::to_string(::getpid()))).string();
  if (server == nullptr || device.failed()) {
    state.SkipWithError("no page server or render device");
    return;
  }
  auto created = CreateBrowserSource("url=" + server->Url("/animated") + "&w=" + std::to_string(width) +
                                         "&h=" + std::to_string(height),
                                     profile);
  if (created.failed() || (*created)->Start(device->get(), &(*device)->context()).failed()) {
    state.SkipWithError("the browser source did not start");
    return;
  }
  std::unique_ptr<CaptureSource> source = std::move(created).value();
  const auto tick = std::chrono::microseconds(16667);
  const auto first_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for two pictures, so that browser start-up stays out of the rate, but at most 60
  // seconds. CurrentFrame is called here too, at the same pace as during the measurement.
  while (source->FrameCount() < 2 && std::chrono::steady_clock::now() < first_deadline) {
    (void)source->CurrentFrame();
    std::this_thread::sleep_for(tick);
  }
  double seconds = 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    // Only the difference from this count is added, which leaves out the pictures of the wait
    // above.
    const std::uint64_t before = source->FrameCount();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
      (void)source->CurrentFrame();
      std::this_thread::sleep_for(tick);
    }
    // The time really elapsed, not the nominal 3 seconds, because the last sleep overruns the
    // window: 180 pictures in 3.01 seconds count as 59.8 per second.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    frames += source->FrameCount() - before;
  }
  state.counters["pictures_per_second"] = seconds > 0 ? static_cast<double>(frames) / seconds : 0;
  // The source is stopped and destroyed before its profile folder is removed, and while the device
  // and page server it was given still exist.
  source->Stop();
  source.reset();
  std::filesystem::remove_all(profile);
}
// A single iteration already spans the 3-second window; the fixed count keeps the library from
// choosing its own number of repeats.
BENCHMARK(BM_BrowserScreencastRate)->Args({640, 360})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quarnelo::capture
