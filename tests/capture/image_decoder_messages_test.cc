// What the engine accepts from an image decoder process, which reads hostile files: only the three
// shapes of message, bounded and valid; and what the process sends always parses.
#include "capture/image_decoder_messages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace quarnelo::capture {
namespace {

TEST(ImageDecoderMessagesTest, WhatIsSentIsReadBack) {
  // The offset needs more than 32 bits, so the fields must carry wide integers unshortened; the
  // boolean beside the numbers checks that types survive too.
  auto log = ParseDecoderMessage(EncodeDecoderLog(LogLevel::kWarn, "capture.image", "tiff_refused",
                                                  "Strip 3 lies outside the file",
                                                  {{"strip", 3}, {"offset", 123456789012ull}, {"tiled", false}}));
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->kind, DecoderMessage::Kind::kLog);
  EXPECT_EQ(log->record.level, LogLevel::kWarn);
  EXPECT_EQ(log->record.component, "capture.image");
  EXPECT_EQ(log->record.event, "tiff_refused");
  EXPECT_EQ(log->record.message, "Strip 3 lies outside the file");
  EXPECT_EQ(log->record.fields, (nlohmann::ordered_json{{"strip", 3}, {"offset", 123456789012ull}, {"tiled", false}}));

  // Width and height differ, so swapping them anywhere on the way would show.
  auto picture = ParseDecoderMessage(EncodeDecoderPicture(16000, 9));
  ASSERT_TRUE(picture.ok());
  EXPECT_EQ(picture->kind, DecoderMessage::Kind::kPicture);
  EXPECT_EQ(picture->width, 16000u);
  EXPECT_EQ(picture->height, 9u);

  // This win32 value has its top bit set, so it has to come back as the same unsigned 32-bit
  // number.
  auto error = ParseDecoderMessage(EncodeDecoderError(
      Error("capture.image_frame", "That image file has no readable frame", 0xBEBBB1B7u)));
  ASSERT_TRUE(error.ok());
  EXPECT_EQ(error->kind, DecoderMessage::Kind::kError);
  EXPECT_EQ(error->error.code, "capture.image_frame");
  EXPECT_EQ(error->error.message, "That image file has no readable frame");
  EXPECT_EQ(error->error.win32, 0xBEBBB1B7u);
}

// Texts that would not fit or are not UTF-8 are cut or replaced by the sender, so the message still
// parses; a text of control characters (escaped six bytes each) drops its fields to fit.
TEST(ImageDecoderMessagesTest, TheSenderKeepsEveryMessageReadable) {
  struct Case {
    const char* name;
    std::string message;
    nlohmann::ordered_json fields;
    std::size_t message_bytes;  // of the message read back
    std::size_t fields_count;
  };
  nlohmann::ordered_json many = nlohmann::ordered_json::object();
  for (int i = 0; i < 40; ++i) many["field" + std::to_string(i)] = i;
  // Fields hold scalars only: the object "inner" and the array "list" are dropped on sending and
  // "kept" stays, hence the expected count of 1.
  nlohmann::ordered_json nested = {{"inner", {{"a", 1}}}, {"list", {1, 2}}, {"kept", "yes"}};
  // The bad bytes 0xFF and 0xFE each become U+FFFD, three bytes in UTF-8, so that message reads
  // back as 4 + 6 + 5 = 15 bytes. The control characters are cut to 512, which take 512 * 6 =
  // 3,072 bytes once escaped, and their field is gone.
  const Case cases[] = {
      {"long", std::string(5000, 'a'), {}, kDecoderTextMaxBytes, 0},
      {"control characters", std::string(kDecoderTextMaxBytes, '\x01'), {{"module", std::string(2000, '\x02')}}, 512, 0},
      {"not UTF-8", "bad \xff\xfe byte", {{"module", "\xc3"}}, std::string("bad \xef\xbf\xbd\xef\xbf\xbd byte").size(), 1},
      {"many fields", "m", many, 1, kDecoderFieldsMax},
      {"nested fields", "m", nested, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sent = EncodeDecoderLog(LogLevel::kError, "capture.image", "libtiff", c.message, c.fields);
    // A receiver can read into a buffer of this fixed size, as the process test does, so the bound
    // has to hold after escaping, not just for the plain text.
    EXPECT_LE(sent.size(), kDecoderMessageMaxBytes);
    auto read = ParseDecoderMessage(sent);
    ASSERT_TRUE(read.ok()) << sent.substr(0, 200);
    EXPECT_EQ(read->record.message.size(), c.message_bytes);
    EXPECT_EQ(read->record.fields.size(), c.fields_count);
  }
}

// Anything but the three shapes is refused whole.
TEST(ImageDecoderMessagesTest, EverythingElseIsRefused) {
  // The valid middle of a log message, shared by several rows so that each can break something
  // else, such as the level or the fields.
  const std::string log_fields = R"("component":"capture.image","event":"libtiff","message":"m")";
  // Many rows are well-formed JSON with one wrong property: two shapes at once, an extra key, a
  // null field, a fractional width, a missing win32. A code that looks proper, such as
  // "capture.wic_factory", is refused as well. The last row pads its empty fields object with
  // spaces, which JSON allows, so its size is what refuses it.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"picture":{"width":1,"height":1},"error":{}})",
      R"({"unknown":{}})",
      R"({"log":{"level":5,)" + log_fields + R"(,"fields":{}}})",
      R"({"log":{"level":-1,)" + log_fields + R"(,"fields":{}}})",
      R"({"log":{"level":2,)" + log_fields + R"(,"fields":{},"extra":1}})",
      R"({"log":{"level":2,"component":"Capture Image","event":"libtiff","message":"m","fields":{}}})",
      R"({"log":{"level":2,"component":"","event":"libtiff","message":"m","fields":{}}})",
      R"({"log":{"level":2,)" + log_fields + R"(,"fields":[]}})",
      R"({"log":{"level":2,)" + log_fields + R"(,"fields":{"a":{"b":1}}}})",
      R"({"log":{"level":2,)" + log_fields + R"(,"fields":{"a":null}}})",
      R"({"log":{"level":2,"component":"capture.image","event":"libtiff","message":")" + std::string(3000, 'a') +
          R"(","fields":{}}})",
      R"({"picture":{"width":0,"height":1}})",
      R"({"picture":{"width":16385,"height":1}})",
      R"({"picture":{"width":1.5,"height":1}})",
      R"({"picture":{"width":1}})",
      R"({"error":{"code":"capture.wic_factory","message":"m","win32":1}})",
      R"({"error":{"code":"render.bad_source_id","message":"m","win32":1}})",
      R"({"error":{"code":"capture.image_open","message":"m","win32":-1}})",
      R"({"error":{"code":"capture.image_open","message":"m"}})",
      "{\"error\":{\"code\":\"capture.image_open\",\"message\":\"\xff\",\"win32\":1}}",
      R"({"log":{"level":2,)" + log_fields + R"(,"fields":{)" + std::string(kDecoderMessageMaxBytes, ' ') + "}}}",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 120));
    auto parsed = ParseDecoderMessage(bytes);
    ASSERT_TRUE(parsed.failed());
    // The error is the same whatever the cause, so a caller learns that the message was unreadable
    // but not which rule it broke.
    EXPECT_EQ(parsed.error().code, "capture.decoder_message");
    EXPECT_EQ(parsed.error().message, "The image decoder sent a message that could not be read");
    EXPECT_EQ(parsed.error().win32, static_cast<std::uint32_t>(EPROTO));
  }
}

}  // namespace
}  // namespace quarnelo::capture
