// How the generated classes treat hostile or unusual frame bodies: invalid UTF-8 at any depth
// fails the whole parse, the session token's bytes are never validated, undeclared members and
// out-of-range enum values survive, and truncated or malformed encodings fail. Also what explicit
// and implicit presence put on the wire, and what serialising invalid UTF-8 does.

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quarnelo/control/v1/control.pb.h"
#include "wire_hex.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = quarnelo::control::v1;
using quarnelo::test::FromHex;
using quarnelo::test::ToHex;

// Parses like the frame decoder does: from a byte array into an envelope it owns.
bool Parse(const std::string& bytes, v1::Envelope* envelope) {
  return envelope->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

struct ParseCase {
  const char* name;
  const char* hex;
  bool parses;
  std::function<void(const v1::Envelope&)> check;  // run only when the parse succeeded
};

// Collects what the protobuf runtime reports at error level while it lives; one at a time.
class RuntimeErrorCapture {
 public:
  RuntimeErrorCapture() {
    active_ = this;
    previous_ = pb::SetLogHandler(&Record);
  }
  ~RuntimeErrorCapture() {
    pb::SetLogHandler(previous_);
    active_ = nullptr;
  }
  RuntimeErrorCapture(const RuntimeErrorCapture&) = delete;
  RuntimeErrorCapture& operator=(const RuntimeErrorCapture&) = delete;

  const std::vector<std::string>& errors() const { return errors_; }

 private:
  static void Record(pb::LogLevel level, const char*, int, const std::string& message) {
    if (level >= pb::LOGLEVEL_ERROR && active_ != nullptr) active_->errors_.push_back(message);
  }

  static inline RuntimeErrorCapture* active_ = nullptr;
  pb::LogHandler* previous_ = nullptr;
  std::vector<std::string> errors_;
};

struct Utf8Case {
  const char* name;
  const char* hex;
  const char* refused_field;  // full name the runtime reports, or "" when the parse succeeds
};

TEST(ControlParse, InvalidUtf8AnywhereFailsTheWholeEnvelope) {
  const Utf8Case cases[] = {
      {"envelope message_id holds a lone 0xff", "0a 01 ff",
       "quarnelo.control.v1.Envelope.message_id"},
      {"client_hello.client_app_version ends inside a two-byte sequence", "52 06 0a 04 0a 02 76 c3",
       "quarnelo.control.v1.ClientHello.client_app_version"},
      {"a scene item's group_member_ids holds a surrogate, five levels down",
       "5a 0e 0a 00 6a 0a 0a 08 0a 06 8a 01 03 ed a0 80",
       "quarnelo.control.v1.SceneItem.group_member_ids"},
      {"scenes_changed transition_settings.stinger_error holds an overlong encoding",
       "62 08 5a 06 3a 04 32 02 c0 af",
       "quarnelo.control.v1.SceneTransitionSettings.stinger_error"},
      {"the second of two recording track_ids is invalid", "52 09 ba 02 06 0a 01 74 0a 01 fe",
       "quarnelo.control.v1.SetRecordingTracksRequest.track_ids"},
      {"two-, three- and four-byte sequences are valid",
       "52 0d 0a 0b 0a 09 c3 a9 e2 82 ac f0 9f 98 80", ""},
      {"session_token carries arbitrary bytes", "52 08 0a 06 32 04 ff fe 00 c3", ""},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = FromHex(c.hex);
    v1::Envelope envelope;
    RuntimeErrorCapture capture;
    const bool parsed = Parse(bytes, &envelope);
    if (*c.refused_field == '\0') {
      EXPECT_TRUE(parsed);
      EXPECT_TRUE(capture.errors().empty());
      EXPECT_EQ(envelope.SerializeAsString(), bytes);
    } else {
      EXPECT_FALSE(parsed);
      ASSERT_EQ(capture.errors().size(), 1u);
      EXPECT_NE(capture.errors()[0].find(c.refused_field), std::string::npos)
          << capture.errors()[0];
    }
  }
}

TEST(ControlParse, UndeclaredMembersAndOutOfRangeEnumsSurvive) {
  const ParseCase cases[] = {
      {"request member 53 parses with no kind set", "52 03 aa 03 00", true,
       [](const v1::Envelope& e) {
         EXPECT_EQ(e.payload_case(), v1::Envelope::kRequest);
         EXPECT_EQ(e.request().kind_case(), v1::Request::KIND_NOT_SET);
       }},
      {"an undeclared varint member 1000 parses with no kind set", "52 03 c0 3e 01", true,
       [](const v1::Envelope& e) {
         EXPECT_EQ(e.payload_case(), v1::Envelope::kRequest);
         EXPECT_EQ(e.request().kind_case(), v1::Request::KIND_NOT_SET);
       }},
      {"shutdown reason 7 keeps the number", "52 04 2a 02 10 07", true,
       [](const v1::Envelope& e) {
         EXPECT_EQ(static_cast<int>(e.request().shutdown().reason()), 7);
       }},
      {"error code -1 keeps the number", "5a 0d 0a 0b 08 ff ff ff ff ff ff ff ff ff 01", true,
       [](const v1::Envelope& e) { EXPECT_EQ(static_cast<int>(e.response().error().code()), -1); }},
      {"video filter kind 9 keeps the number", "52 07 e2 01 04 12 02 10 09", true,
       [](const v1::Envelope& e) {
         ASSERT_EQ(e.request().set_scene_item_filters().filters_size(), 1);
         EXPECT_EQ(static_cast<int>(e.request().set_scene_item_filters().filters(0).kind()), 9);
       }},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Envelope envelope;
    ASSERT_EQ(Parse(FromHex(c.hex), &envelope), c.parses);
    c.check(envelope);
    // What was kept is sent on unchanged, unknown members included.
    EXPECT_EQ(ToHex(envelope.SerializeAsString()), c.hex);
  }
}

TEST(ControlParse, MalformedEncodingsFail) {
  const ParseCase cases[] = {
      {"wire type 6", "0e 00", false, nullptr},
      {"wire type 7", "0f 00", false, nullptr},
      {"field number 0", "00 00", false, nullptr},
      {"end of a group that never started", "0c", false, nullptr},
      {"a group that never ends", "0b", false, nullptr},
      {"a varint longer than ten bytes", "20 ff ff ff ff ff ff ff ff ff ff 01", false, nullptr},
      {"a length that runs past the end", "0a 05 61", false, nullptr},
      {"a nested length that runs past its parent", "52 03 0a 05 0a", false, nullptr},
      {"an empty body is an empty envelope", "", true,
       [](const v1::Envelope& e) { EXPECT_EQ(e.payload_case(), v1::Envelope::PAYLOAD_NOT_SET); }},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Envelope envelope;
    ASSERT_EQ(Parse(FromHex(c.hex), &envelope), c.parses);
    if (c.check) c.check(envelope);
  }
}

// Every proper prefix of an envelope whose payload is one length-delimited member is a truncated
// frame and must fail; none may parse as a shorter message.
TEST(ControlParse, EveryTruncationOfAFrameFails) {
  const char* frames[] = {
      "52 05 0a 03 3a 01 63",                             // request client_hello
      "5a 0e 0a 00 6a 0a 0a 08 0a 06 8a 01 03 67 67 67",  // response get_scene, deep
      "62 09 12 07 30 80 d0 95 ff bc 31",                 // event heartbeat, long varint
  };
  for (const char* frame : frames) {
    const std::string bytes = FromHex(frame);
    v1::Envelope whole;
    ASSERT_TRUE(Parse(bytes, &whole)) << frame;
    for (size_t length = 1; length < bytes.size(); ++length) {
      SCOPED_TRACE(std::string(frame) + " cut to " + std::to_string(length));
      v1::Envelope envelope;
      EXPECT_FALSE(Parse(bytes.substr(0, length), &envelope));
    }
  }
}

// Implicit presence drops zero values; the eight proto3 optional fields and message fields are
// written when set, even at zero or empty.
TEST(ControlWire, PresenceDecidesWhatIsWritten) {
  struct PresenceCase {
    const char* name;
    std::function<std::string()> build;  // serialised bytes of the message under test
    const char* hex;
  };
  const PresenceCase cases[] = {
      {"set_audio_track with muted explicitly false",
       [] {
         v1::SetAudioTrackRequest m;
         m.set_muted(false);
         return m.SerializeAsString();
       },
       "18 00"},
      {"set_audio_track without muted",
       [] {
         v1::SetAudioTrackRequest m;
         m.set_track_id("t");
         return m.SerializeAsString();
       },
       "0a 01 74"},
      {"set_audio_track with gain 0 dB",
       [] {
         v1::SetAudioTrackRequest m;
         m.set_gain_db(0.0f);
         return m.SerializeAsString();
       },
       "15 00 00 00 00"},
      {"set_audio_track with monitoring unspecified",
       [] {
         v1::SetAudioTrackRequest m;
         m.set_monitoring(v1::MONITORING_MODE_UNSPECIFIED);
         return m.SerializeAsString();
       },
       "20 00"},
      {"set_scene_item with every optional at zero",
       [] {
         v1::SetSceneItemRequest m;
         m.mutable_transform();
         m.set_visible(false);
         m.set_z_order(0);
         m.set_shape(v1::SCENE_ITEM_SHAPE_UNSPECIFIED);
         m.set_locked(false);
         return m.SerializeAsString();
       },
       "12 00 18 00 20 00 28 00 30 00"},
      {"heartbeat with lifecycle unspecified omits field 4",
       [] {
         v1::Heartbeat m;
         m.set_lifecycle(v1::LIFECYCLE_STATE_UNSPECIFIED);
         m.set_event_sequence(5);
         return m.SerializeAsString();
       },
       "28 05"},
      {"start_preview response never carries producer_mutex_key 0",
       [] {
         v1::StartPreviewResponse m;
         m.set_producer_mutex_key(0);
         m.set_consumer_mutex_key(1);
         return m.SerializeAsString();
       },
       "38 01"},
      {"successful get_state response begins with an empty error",
       [] {
         v1::Response m;
         m.mutable_error()->set_code(v1::ERROR_CODE_OK);
         m.mutable_get_state();
         return m.SerializeAsString();
       },
       "0a 00 2a 00"},
      {"an empty request kind travels as its tag and a zero length",
       [] {
         v1::Request m;
         m.mutable_get_outputs();
         return m.SerializeAsString();
       },
       "b2 01 00"},
  };
  for (const PresenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(c.build()), c.hex);
  }
}

TEST(ControlWire, ExplicitPresenceSurvivesAParse) {
  v1::SetAudioTrackRequest with_muted;
  ASSERT_TRUE(with_muted.ParseFromString(FromHex("18 00")));
  EXPECT_TRUE(with_muted.has_muted());
  EXPECT_FALSE(with_muted.muted());
  EXPECT_FALSE(with_muted.has_gain_db());
  EXPECT_FALSE(with_muted.has_monitoring());

  v1::SetAudioTrackRequest without;
  ASSERT_TRUE(without.ParseFromString(FromHex("0a 01 74")));
  EXPECT_FALSE(without.has_muted());
}

// Serialising never fails: a bad string goes out unchanged (the peer will refuse it) and the
// runtime reports the field by its full name.
TEST(ControlWire, SerialisingInvalidUtf8WritesItAndNamesTheField) {
  RuntimeErrorCapture capture;
  v1::Envelope envelope;
  envelope.set_message_id("\xff");

  EXPECT_EQ(ToHex(envelope.SerializeAsString()), "0a 01 ff");
  ASSERT_EQ(capture.errors().size(), 1u);
  EXPECT_NE(capture.errors()[0].find("quarnelo.control.v1.Envelope.message_id"), std::string::npos)
      << capture.errors()[0];
}

}  // namespace
