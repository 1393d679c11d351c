/*
 * Pins the text form of capture source ids, in which a kind name and a rest are joined by a colon.
 * Formatting and parsing are run against each other for kinds 1 to 12, then each against a fixed
 * table, and the camera check gets a table of its own. Refusals have a contract too: formatting
 * gives an empty string, parsing leaves its outputs alone, and the camera check returns one fixed
 * error.
 */
#include "capture/source_id.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quarnelo::capture {
namespace {

TEST(SourceIdTest, KindNamesRoundTripAndOutOfRangeKindsHaveNone) {
  // Kinds count from 1, so a name sits at kind - 1: capture-card, kind 11, is names[10].
  const std::string_view names[] = {"test-pattern", "monitor", "window", "game",
                                    "camera",       "color",   "image",  "text",
                                    "media",        "browser", "capture-card", "ndi"};
  for (SourceKind kind = 1; kind <= 12; ++kind) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(CaptureSourceKindName(kind), names[kind - 1]);
    SourceKind parsed = 0;
    ASSERT_TRUE(ParseCaptureSourceId(FormatCaptureSourceId(kind, "x"), &parsed, nullptr));
    EXPECT_EQ(parsed, kind);
  }
  for (SourceKind kind : {0, 13, -1, 2147483647}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(CaptureSourceKindName(kind).empty());
  }
}

TEST(SourceIdTest, ParseSplitsAtTheFirstColonAndKnowsOnlyExactKindTexts) {
  struct Case {
    std::string_view id;
    bool parses;
    SourceKind kind;
    std::string_view rest;
  };
  // The id with a NUL inside is given its length, 9, because a plain literal would end at the NUL
  // and repeat the "camera" case.
  const Case cases[] = {
      {"test-pattern:default", true, 1, "default"},
      {"text:t=a%3Ab", true, 8, "t=a%3Ab"},
      {"text:t=half:time", true, 8, "t=half:time"},
      {"capture-card::", true, 11, ":"},
      {"ndi:unavailable", true, 12, "unavailable"},
      {"", false, 0, ""},
      {"camera", false, 0, ""},
      {"camera:", false, 0, ""},
      {":rest", false, 0, ""},
      {"Camera:x", false, 0, ""},
      {"camera :x", false, 0, ""},
      {"webcam:x", false, 0, ""},
      {std::string_view("camera\0:x", 9), false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    // Neither starting value is a result the table expects, so a refused parse that wrote to an
    // output would show.
    SourceKind kind = -7;
    std::string rest = "untouched";
    ASSERT_EQ(ParseCaptureSourceId(c.id, &kind, &rest), c.parses);
    if (c.parses) {
      EXPECT_EQ(kind, c.kind);
      EXPECT_EQ(rest, c.rest);
      EXPECT_TRUE(ParseCaptureSourceId(c.id, nullptr, nullptr));
    } else {
      EXPECT_EQ(kind, -7);
      EXPECT_EQ(rest, "untouched");
    }
  }
}

TEST(SourceIdTest, FormatWritesTheRestVerbatimOrNothing) {
  struct Case {
    SourceKind kind;
    std::string_view rest;
    std::string_view id;
  };
  // The rest is neither escaped nor checked for colons: "camera:a:b" still parses back to "a:b",
  // since the first colon ends the kind.
  const Case cases[] = {
      {11, "x", "capture-card:x"},
      {9, "p=a%20b&loop=1", "media:p=a%20b&loop=1"},
      {5, "a:b", "camera:a:b"},
      {13, "x", ""},
      {0, "x", ""},
      {1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rest) + " kind " + std::to_string(c.kind));
    EXPECT_EQ(FormatCaptureSourceId(c.kind, c.rest), c.id);
  }
}

TEST(SourceIdTest, ValidateCameraSourceIdAcceptsOnlyCameraIdentifiers) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // A well-formed id of another kind is refused as well, even one that names a device.
  const Case cases[] = {
      {"camera:/dev/video0", true},
      {"camera:\\\\?\\usb#vid_046d&pid_0825#{e5323777}", true},
      {"capture-card:device=x&width=1920", false},
      {"camera:", false},
      {"Camera:/dev/video0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Status status = ValidateCameraSourceId(c.id);
    ASSERT_EQ(status.ok(), c.accepted);
    if (c.accepted) continue;
    EXPECT_EQ(status.error().code, "capture.bad_source_id");
    EXPECT_EQ(status.error().message, "That source is not a camera");
    EXPECT_EQ(status.error().win32, 0u);
  }
}

}  // namespace
}  // namespace quarnelo::capture
