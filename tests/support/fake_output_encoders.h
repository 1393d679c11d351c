// Encoders for the output manager that record what they are given instead of encoding it, and
// fail on request; every fake made by `Backends()` reports into the one record. Test code only;
// header-only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "output/output_backends.h"

namespace quarnelo::testing {

struct FakeOutputEncoders {
  struct Picture {
    std::int64_t time, duration;
    std::uint32_t width, height;
  };
  struct Audio {
    std::size_t stream;  // 0: program, k: recording track k - 1
    std::int64_t time;
    std::vector<float> samples;
  };

  std::mutex mutex;
  std::vector<output::EncodeSessionConfig> configs;  // without their descriptors
  // The sinks each encoder was made with (empty in file mode), for tests to feed.
  struct Sinks {
    output::EncodedSampleSink video, audio;
  };
  std::vector<Sinks> sinks;
  std::vector<Picture> pictures;
  std::vector<Audio> audio;
  int finalized = 0;
  std::optional<Error> create_error, write_error, audio_error, finalize_error;

  output::OutputBackends Backends();
};

class FakeOutputEncoder : public output::OutputEncoder {
 public:
  explicit FakeOutputEncoder(FakeOutputEncoders& shared) : shared_(shared) {}
  Status WriteTexture(const platform::Texture& picture, std::int64_t time,
                      std::int64_t duration) override {
    std::lock_guard guard(shared_.mutex);
    shared_.pictures.push_back({time, duration, picture.width(), picture.height()});
    if (shared_.write_error) return *shared_.write_error;
    return {};
  }
  Status WriteProgramAudio(std::span<const float> samples, std::int64_t time) override {
    return Audio(0, samples, time);
  }
  Status WriteTrackAudio(std::size_t track, std::span<const float> samples,
                         std::int64_t time) override {
    return Audio(track + 1, samples, time);
  }
  Status Finalize() override {
    std::lock_guard guard(shared_.mutex);
    ++shared_.finalized;
    if (shared_.finalize_error) return *shared_.finalize_error;
    return {};
  }
  std::uint64_t BytesWritten() const override { return 1234; }

 private:
  Status Audio(std::size_t stream, std::span<const float> samples, std::int64_t time) {
    std::lock_guard guard(shared_.mutex);
    shared_.audio.push_back({stream, time, {samples.begin(), samples.end()}});
    if (shared_.audio_error) return *shared_.audio_error;
    return {};
  }
  FakeOutputEncoders& shared_;
};

inline output::OutputBackends FakeOutputEncoders::Backends() {
  output::OutputBackends backends;
  backends.create_encoder =
      [this](const output::EncodeSessionConfig& config, output::EncodedSampleSink video_sink,
             output::EncodedSampleSink audio_sink) -> Result<std::unique_ptr<output::OutputEncoder>> {
    std::lock_guard guard(mutex);
    if (create_error) return *create_error;
    // File mode lends the file; callback mode (empty path) hands over the sinks instead.
    EXPECT_EQ(config.output_fd >= 0, !config.output_path.empty());
    configs.push_back(config);
    configs.back().output_fd = -1;  // borrowed for the call only
    sinks.push_back({std::move(video_sink), std::move(audio_sink)});
    return std::unique_ptr<output::OutputEncoder>(new FakeOutputEncoder(*this));
  };
  return backends;
}

}  // namespace quarnelo::testing
