/*
 * Table-driven checks of how output kinds and states get their names, how a requested size and
 * frame rate are resolved against the canvas, and how zero rate fields are filled in per kind.
 * Each test walks a table and marks the current row with SCOPED_TRACE, so a failure tells which
 * row broke. The geometry and defaults functions change the settings they are given, so each row
 * builds its own EncoderSettings.
 */
#include "output/output_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace quarnelo::output {
namespace {

TEST(OutputRecordsTest, KindAndStateNames) {
  struct KindCase {
    std::uint32_t value;
    std::string_view name;
    std::string_view display_name;
  };
  // The last row casts a number beyond the three kinds: its name falls back to "unknown" and its
  // display name to an empty string.
  const KindCase kinds[] = {{0, "recording", "Recording"},
                            {1, "stream", "Live stream"},
                            {2, "replay_buffer", "Replay buffer"},
                            {3, "unknown", ""}};
  for (const KindCase& c : kinds) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(OutputKindName(static_cast<OutputKind>(c.value)), c.name);
    EXPECT_EQ(OutputKindDisplayName(static_cast<OutputKind>(c.value)), c.display_name);
  }
  const std::string_view states[] = {"starting", "active",  "reconnecting", "stopping",
                                     "stopped",  "failed",  "unknown"};
  for (std::uint32_t value = 0; value < 7; ++value) {
    SCOPED_TRACE(value);
    EXPECT_EQ(OutputStateName(static_cast<OutputState>(value)), states[value]);
  }
}

TEST(OutputRecordsTest, GeometryIsClampedEvenAndNeverAboveTheCanvasRate) {
  struct Case {
    std::string_view name;
    std::uint32_t width, height, fps;                      // requested
    std::uint32_t canvas_width, canvas_height, canvas_fps;
    std::uint32_t want_width, want_height, want_fps;
  };
  // A zero request takes the canvas value. Sizes are held to 320 to 3840 by 180 to 2160 whatever
  // the canvas, and odd ones drop by one, so 181 gives 180. The rate is held to 24 to 60 and then
  // to the canvas rate, which has the last word: a 20 fps canvas gives 20, below the floor.
  const Case cases[] = {
      {"zeros take the canvas", 0, 0, 0, 1920, 1080, 60, 1920, 1080, 60},
      {"odd width made even", 1921, 1080, 0, 1920, 1080, 60, 1920, 1080, 60},
      {"width floor", 100, 0, 0, 1920, 1080, 60, 320, 1080, 60},
      {"width ceiling", 5000, 0, 0, 1920, 1080, 60, 3840, 1080, 60},
      {"odd height at the floor", 0, 181, 0, 1920, 1080, 60, 1920, 180, 60},
      {"height ceiling", 0, 3000, 0, 1920, 1080, 60, 1920, 2160, 60},
      {"small canvas clamped up", 0, 0, 0, 64, 36, 30, 320, 180, 30},
      {"canvas rate below the request", 0, 0, 30, 1920, 1080, 25, 1920, 1080, 25},
      {"rate floor", 0, 0, 10, 1920, 1080, 60, 1920, 1080, 24},
      {"canvas rate beats the floor", 0, 0, 0, 1920, 1080, 20, 1920, 1080, 20},
      {"rate ceiling", 0, 0, 120, 1920, 1080, 144, 1920, 1080, 60},
      {"independent axes", 1280, 0, 30, 1920, 1080, 60, 1280, 1080, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderSettings settings;
    settings.output_width = c.width;
    settings.output_height = c.height;
    settings.frames_per_second = c.fps;
    const OutputGeometry geometry =
        ResolveOutputGeometry(settings, c.canvas_width, c.canvas_height, c.canvas_fps);
    EXPECT_EQ(geometry.width, c.want_width);
    EXPECT_EQ(geometry.height, c.want_height);
    EXPECT_EQ(geometry.frames_per_second, c.want_fps);
    // The resolved values are also written back, so code that goes on with the settings sees the
    // same numbers as the returned geometry.
    EXPECT_EQ(settings.output_width, c.want_width);
    EXPECT_EQ(settings.output_height, c.want_height);
    EXPECT_EQ(settings.frames_per_second, c.want_fps);
  }
}

TEST(OutputRecordsTest, KindDefaultsFillOnlyZeroRateFields) {
  struct Case {
    std::string_view name;
    OutputKind kind;
    std::uint32_t rate_control, bitrate_kbps;
    std::uint32_t want_rate_control, want_bitrate_kbps;
  };
  // The two fields are filled independently: a stream asking for rate control 7 keeps it, while
  // its zero bitrate still becomes 6000. A kind that matches none of the known ones leaves the
  // zeros in place.
  const Case cases[] = {
      {"recording zeros", OutputKind::kRecording, 0, 0, 2, 12000},
      {"recording keeps what it was given", OutputKind::kRecording, 1, 8000, 1, 8000},
      {"replay zeros", OutputKind::kReplayBuffer, 0, 0, 2, 12000},
      {"stream zeros", OutputKind::kStream, 0, 0, 1, 6000},
      {"unknown rate control passed on", OutputKind::kStream, 7, 0, 7, 6000},
      {"unknown kind changes nothing", static_cast<OutputKind>(9), 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderSettings settings;
    settings.rate_control = c.rate_control;
    settings.bitrate_kbps = c.bitrate_kbps;
    settings.keyframe_interval_seconds = 0;
    settings.audio_bitrate_kbps = 0;
    ApplyOutputKindDefaults(settings, c.kind);
    EXPECT_EQ(settings.rate_control, c.want_rate_control);
    EXPECT_EQ(settings.bitrate_kbps, c.want_bitrate_kbps);
    // The encode session applies its own defaults for these; the snapshot shows them as asked.
    EXPECT_EQ(settings.keyframe_interval_seconds, 0U);
    EXPECT_EQ(settings.audio_bitrate_kbps, 0U);
  }
}

}  // namespace
}  // namespace quarnelo::output
