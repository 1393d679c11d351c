// Encode session and output scaler costs:
//   BM_EncodeSessionVsFfmpegCli: 300 frames of moving 1920 x 1080 content that fills the bitrate
//     (a pattern under noise that changes every frame) at 30 fps and 10 s of stereo sine through
//     a file-mode session (veryfast, 6,000 kbps CBR, keyint 60, AAC 160), then the same frames and
//     samples through the ffmpeg command-line tool with the same settings, in the same run.
//     Counters: CPU milliseconds per frame of each (getrusage of this process for the session, of
//     its children for ffmpeg), their ratio, and the bitrate each file reached, which shows that
//     both spent the whole budget: a near-static picture needs a small part of it and flatters
//     whichever side has less fixed cost per frame.
//   BM_ScaleOneBand / BM_MemcpyCanvas: the scaler 1080p -> 720p on one band against one memcpy
//     of the source frame.
//   BM_WriteTexture: one accepted WriteTexture of a 1080p frame (manual time; refusals while the
//     encoder catches up are not timed), after 30 untimed frames in which the pool grows to its
//     six frames, against BM_MemcpyCanvas. The encoder's threads load the machine meanwhile, so
//     each timed write is followed by a memcpy of the same frame under that same load: counters
//     memcpy_ms (mean) and ratio (write / that memcpy).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "output/encode_session.h"
#include "output/output_scaler.h"

namespace {

using quarnelo::output::EncodeSession;
using quarnelo::output::EncodeSessionConfig;
using quarnelo::platform::RenderDevice;
using quarnelo::platform::Texture;
using quarnelo::platform::TextureFormat;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kFrames = 300;
constexpr int kDistinctFrames = 30;

std::unique_ptr<RenderDevice> Device(unsigned bands) { return std::move(RenderDevice::Create({bands, false})).value(); }

// A pattern that moves every frame: bars and a gradient shifted by the frame number.
std::unique_ptr<Texture> Pattern(int k) {
  auto texture = std::move(Texture::Create(TextureFormat::kBgra8, kWidth, kHeight, "b", "b")).value();
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::uint8_t* row = texture->row(y);
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint32_t s = x + static_cast<std::uint32_t>(k) * 16;
      row[4 * x + 0] = static_cast<std::uint8_t>(((s / 240) % 2) * 200 + (y & 31));
      row[4 * x + 1] = static_cast<std::uint8_t>(s + y);
      row[4 * x + 2] = static_cast<std::uint8_t>((s * 3 / 8) ^ (y / 4));
      row[4 * x + 3] = 255;
    }
  }
  return texture;
}

// Pattern(k) under noise drawn afresh for every frame: no frame can be predicted from another,
// so the encoder has to spend its whole bitrate.
std::unique_ptr<Texture> MovingNoise(int k) {
  auto texture = Pattern(k);
  std::uint32_t seed = 0x9E3779B9u * static_cast<std::uint32_t>(k + 1);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::uint8_t* row = texture->row(y);
    for (std::uint32_t x = 0; x < 4 * kWidth; x += 4) {
      seed ^= seed << 13;  // xorshift32
      seed ^= seed >> 17;
      seed ^= seed << 5;
      for (int c = 0; c < 3; ++c) {
        const int noisy = row[x + c] + static_cast<int>((seed >> (8 * c)) & 63) - 32;
        row[x + c] = static_cast<std::uint8_t>(std::clamp(noisy, 0, 255));
      }
    }
  }
  return texture;
}

std::vector<float> Sine(int seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds) * 48000 * 2);
  for (std::size_t i = 0; i < samples.size() / 2; ++i) {
    samples[2 * i] = samples[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * 1000.0 * i / 48000));
  }
  return samples;
}

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_EncodeSessionVsFfmpegCli(benchmark::State& state) {
  std::vector<std::unique_ptr<Texture>> frames;
  for (int k = 0; k < kDistinctFrames; ++k) frames.push_back(MovingNoise(k));
  const std::vector<float> audio = Sine(10);
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("encode-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto device = Device(0);
  double session_cpu = 0, cli_cpu = 0;
  for (auto _ : state) {
    std::filesystem::remove(folder / "session.mp4");
    EncodeSessionConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.frames_per_second = 30;
    config.settings.bitrate_kbps = 6000;
    config.settings.rate_control = 1;
    config.settings.keyframe_interval_seconds = 2;
    config.settings.audio_bitrate_kbps = 160;
    config.output_path = (folder / "session.mp4").string();
    config.device = device.get();
    const double before = CpuSeconds(RUSAGE_SELF);
    {
      auto session = std::move(EncodeSession::Create(config, nullptr, nullptr)).value();
      std::size_t audio_at = 0;
      for (int k = 0; k < kFrames; ++k) {
        while (session->WriteTexture(frames[k % kDistinctFrames].get(), k * 10'000'000LL / 30, 333333).failed()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // 1,600 frames of audio per video frame, in mixer-sized blocks of 480.
        const std::size_t until = static_cast<std::size_t>(k + 1) * 1600 * 2;
        for (; audio_at < until; audio_at += 960) {
          (void)session->WriteProgramAudio({audio.data() + audio_at, 960}, audio_at / 2 * 10'000'000LL / 48000);
        }
      }
      (void)session->Finalize();
    }
    session_cpu = CpuSeconds(RUSAGE_SELF) - before;

    const std::filesystem::path pcm = folder / "audio.f32";
    std::ofstream(pcm, std::ios::binary).write(reinterpret_cast<const char*>(audio.data()),
                                               static_cast<std::streamsize>(audio.size() * sizeof(float)));
    const std::string command =
        "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -i pipe:0 -f f32le -ar 48000 -ac 2 -i '" +
        pcm.string() +
        "' -map 0:v -map 1:a -c:v libx264 -preset veryfast -tune zerolatency -profile:v main -bf 0 -g 60 "
        "-keyint_min 60 -sc_threshold 0 -b:v 6000k -maxrate 6000k -bufsize 6000k -pix_fmt yuv420p "
        "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv -c:a aac -b:a 160k '" +
        (folder / "cli.mp4").string() + "'";
    const double children_before = CpuSeconds(RUSAGE_CHILDREN);
    FILE* pipe = popen(command.c_str(), "w");
    if (pipe == nullptr) {
      state.SkipWithError("ffmpeg could not be started");
      break;
    }
    for (int k = 0; k < kFrames; ++k) {
      std::fwrite(frames[k % kDistinctFrames]->data(), 1, frames[k % kDistinctFrames]->size_bytes(), pipe);
    }
    if (pclose(pipe) != 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    cli_cpu = CpuSeconds(RUSAGE_CHILDREN) - children_before;
  }
  const auto kbps = [&](const char* name) {
    std::error_code error;
    const auto bytes = std::filesystem::file_size(folder / name, error);
    return error ? 0.0 : static_cast<double>(bytes) * 8 / 1000 / (kFrames / 30.0);
  };
  state.counters["session_kbps"] = kbps("session.mp4");
  state.counters["ffmpeg_kbps"] = kbps("cli.mp4");
  std::filesystem::remove_all(folder);
  state.counters["session_cpu_ms_per_frame"] = session_cpu * 1000 / kFrames;
  state.counters["ffmpeg_cpu_ms_per_frame"] = cli_cpu * 1000 / kFrames;
  state.counters["ratio"] = cli_cpu > 0 ? session_cpu / cli_cpu : 0;
}
BENCHMARK(BM_EncodeSessionVsFfmpegCli)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ScaleOneBand(benchmark::State& state) {
  auto device = Device(1);
  auto canvas = Pattern(0);
  quarnelo::output::OutputScaler scaler;
  if (scaler.Initialize(device.get(), 1280, 720).failed()) state.SkipWithError("initialize");
  for (auto _ : state) {
    auto target = scaler.Render(canvas.get());
    benchmark::DoNotOptimize(target);
  }
}
BENCHMARK(BM_ScaleOneBand)->Unit(benchmark::kMillisecond);

void BM_MemcpyCanvas(benchmark::State& state) {
  auto canvas = Pattern(0);
  std::vector<std::uint8_t> copy(canvas->size_bytes());
  for (auto _ : state) {
    std::memcpy(copy.data(), canvas->data(), copy.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyCanvas)->Unit(benchmark::kMillisecond);

void BM_WriteTexture(benchmark::State& state) {
  auto device = Device(0);
  auto canvas = Pattern(0);
  EncodeSessionConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.frames_per_second = 30;
  config.device = device.get();
  auto session = std::move(EncodeSession::Create(config, [](const auto&) {}, nullptr)).value();
  std::int64_t k = 0;
  // Seconds of one accepted write, waiting out refusals untimed.
  const auto write = [&] {
    for (;;) {
      const auto start = std::chrono::steady_clock::now();
      const bool accepted = session->WriteTexture(canvas.get(), k * 333333, 333333).ok();
      const auto end = std::chrono::steady_clock::now();
      if (accepted) {
        ++k;
        return std::chrono::duration<double>(end - start).count();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  for (int warm = 0; warm < 30; ++warm) write();
  std::vector<std::uint8_t> copy(canvas->size_bytes());
  double written = 0, copied = 0;
  for (auto _ : state) {
    const double seconds = write();
    state.SetIterationTime(seconds);
    written += seconds;
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), canvas->data(), copy.size());
    benchmark::ClobberMemory();
    copied += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  (void)session->Finalize();
  state.counters["memcpy_ms"] = copied * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = copied > 0 ? written / copied : 0;
}
BENCHMARK(BM_WriteTexture)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
