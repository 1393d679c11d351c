// A helper process's logger hands its records on instead of writing them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logger.h"
#include "support/log_capture.h"

namespace quarnelo {
namespace {

struct Forwarded {
  LogLevel level;
  std::string component, event, message;
  nlohmann::ordered_json fields;
};

// While a forwarder is set, every record goes to it as it was made, whatever the level and whether
// the logger is open, and none to the file; once it is cleared, records are written again.
TEST(LogForwarderTest, RecordsGoToTheForwarderInsteadOfTheFile) {
  std::vector<Forwarded> forwarded;
  Logger::Instance().SetForwarder([&](LogLevel level, std::string_view component, std::string_view event,
                                      std::string_view message, const nlohmann::ordered_json& fields) {
    forwarded.push_back({level, std::string(component), std::string(event), std::string(message), fields});
  });
  LogTrace("capture.image", "closed", "Before the logger opens");
  {
    testing::CapturedLog log;
    LogWarn("capture.image", "libtiff", "Unknown field with tag 33", {{"module", "TIFFReadDirectory"}});
    LogDebug("media", "ffmpeg", "A detail", {{"ffmpeg_level", 48}});
    Logger::Instance().SetForwarder({});
    LogInfo("capture.image", "written", "After the forwarder");
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event"], "written");
  }
  ASSERT_EQ(forwarded.size(), 3u);
  EXPECT_EQ(forwarded[0].level, LogLevel::kTrace);
  EXPECT_EQ(forwarded[0].event, "closed");
  EXPECT_EQ(forwarded[1].level, LogLevel::kWarn);
  EXPECT_EQ(forwarded[1].component, "capture.image");
  EXPECT_EQ(forwarded[1].event, "libtiff");
  EXPECT_EQ(forwarded[1].message, "Unknown field with tag 33");
  EXPECT_EQ(forwarded[1].fields, (nlohmann::ordered_json{{"module", "TIFFReadDirectory"}}));
  EXPECT_EQ(forwarded[2].fields, (nlohmann::ordered_json{{"ffmpeg_level", 48}}));
}

}  // namespace
}  // namespace quarnelo
