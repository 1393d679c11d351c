#include "capture/ffmpeg_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "support/log_capture.h"

namespace quarnelo::capture {
namespace {

// FFmpeg's messages reach the engine's log, at most kFfmpegLogBurst a second; the first record
// after a dropped burst says how many were dropped.
TEST(FfmpegLogTest, MessagesGoToTheLoggerRateLimited) {
  testing::CapturedLog log;
  InstallFfmpegLogging();
  InstallFfmpegLogging();  // a second call changes nothing
  // Wait for the start of a fresh one-second window of the limiter.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = 0; i < kFfmpegLogBurst + 7; ++i) av_log(nullptr, AV_LOG_ERROR, "burst %d\n", i);
  av_log(nullptr, AV_LOG_DEBUG, "below FFmpeg's own level\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  av_log(nullptr, AV_LOG_WARNING, "after the burst\n");

  const auto records = log.Events("ffmpeg", "media");
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kFfmpegLogBurst + 1));
  EXPECT_EQ(records[0].value("message", ""), "burst 0");
  EXPECT_EQ(records[0].value("level", ""), "error");
  EXPECT_EQ(records[0]["fields"].value("ffmpeg_level", 0), AV_LOG_ERROR);
  EXPECT_FALSE(records[0]["fields"].contains("suppressed"));
  const auto& last = records.back();
  EXPECT_EQ(last.value("message", ""), "after the burst");
  EXPECT_EQ(last.value("level", ""), "warn");
  EXPECT_EQ(last["fields"].value("suppressed", 0), 7);
}

}  // namespace
}  // namespace quarnelo::capture
