// Conversions between controller records and control messages: one table per enumeration map
// (unknown numbers included), the field mapping of the records, presence in partial updates, the
// gain guard and the outgoing UTF-8 guard.

#include "ipc/conversions.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarnelo::ipc {
namespace {
namespace pb = control::v1;

// Both numbers are 64-bit, so one table type holds signed schema numbers such as -1 as well as
// unsigned 32-bit controller numbers such as 4294967295. The lambda in each test narrows the input
// to the type its map takes and widens the result again.
struct MapCase {
  std::int64_t input;
  std::int64_t expected;
};

// Runs one enumeration map over its table; every failure names the input.
void CheckMap(const std::function<std::int64_t(std::int64_t)>& map,
              const std::vector<MapCase>& cases) {
  for (const MapCase& c : cases) {
    // The trace lives for one pass of the loop, so a failure reports its own row alone. Because
    // the check below is an EXPECT, a wrong row does not stop the rows after it from running.
    SCOPED_TRACE(testing::Message() << "input " << c.input);
    EXPECT_EQ(map(c.input), c.expected);
  }
}

TEST(EnumerationMaps, CaptureSourceKindFromSchema) {
  // The two numberings agree from 0 to 3 and then part: schema 4 is controller 5, while schema 10
  // is controller 4. A plain cast between the enumerations would therefore pick the wrong kind
  // without any error. The rows 13, -1 and 1000 have no counterpart and must give 0.
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(FromProtoCaptureSourceKind(static_cast<std::int32_t>(v)));
      },
      {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, 8}, {6, 9}, {7, 10}, {8, 11}, {9, 12},
       {10, 4}, {11, 6}, {12, 7}, {13, 0}, {-1, 0}, {1000, 0}});
}

TEST(EnumerationMaps, CaptureSourceKindToSchema) {
  // This is the table above read backwards: controller 5 goes to schema 4, and controller 4 to
  // schema 10. A new kind needs a row in both tables. The inputs 13 and -1 are forced into the
  // enumeration by the cast, to show that an unmatched value is sent as 0.
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(
            ToProtoCaptureSourceKind(static_cast<CaptureSourceKind>(v)));
      },
      {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 10}, {5, 4}, {6, 11}, {7, 12}, {8, 5}, {9, 6},
       {10, 7}, {11, 8}, {12, 9}, {13, 0}, {-1, 0}});
}

TEST(EnumerationMaps, CaptureSourceKindMapsAreInverseOnKnownKinds) {
  // The loop goes out from schema numbers and back, for example 4 to 5 to 4, so a pair changed in
  // one direction alone fails here. It leaves out 0, which is also where unknown numbers end up.
  // The upper bound is written by hand and has to grow with the list of kinds.
  for (std::int32_t schema = 1; schema <= 12; ++schema) {
    SCOPED_TRACE(schema);
    EXPECT_EQ(ToProtoCaptureSourceKind(FromProtoCaptureSourceKind(schema)), schema);
  }
}

TEST(EnumerationMaps, SceneItemShapeFromSchema) {
  // Schema numbers sit one above the controller's, because schema 0 means unspecified: schema 3
  // gives shape 2. Schema 0, schema 1 and unknown numbers such as 5 or -3 all give shape 0, so the
  // controller holds a usable shape whatever arrives.
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(FromProtoSceneItemShape(static_cast<std::int32_t>(v)));
      },
      {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 0}, {-3, 0}});
}

TEST(EnumerationMaps, SceneItemShapeToSchemaNeverSendsUnspecified) {
  // The offset is added back here, so shape 2 is sent as 3. Values with no match fall to 1 and not
  // to 0, which makes the pair of maps deliberately uneven: a received schema 0 becomes shape 0
  // and is sent back as 1.
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(ToProtoSceneItemShape(static_cast<SceneItemShape>(v)));
      },
      {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 1}, {7, 1}, {-1, 1}});
}

TEST(EnumerationMaps, MonitoringModeFromSchema) {
  // Unspecified, off and unknown numbers all give mode 0, the off mode. A client that sends a
  // number this side does not know can thus never switch monitoring on by accident; just schema 2
  // and 3 do so.
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(FromProtoMonitoringMode(static_cast<std::int32_t>(v)));
      },
      {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 0}, {9, 0}, {-1, 0}});
}

TEST(EnumerationMaps, MonitoringModeToSchemaNeverSendsUnspecified) {
  // As with shapes, the result is one higher than the input and the fallback is 1. A mode outside
  // 0 to 2 is reported to clients as off, not as unspecified.
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(ToProtoMonitoringMode(static_cast<MonitoringMode>(v)));
      },
      {{0, 1}, {1, 2}, {2, 3}, {3, 1}, {-1, 1}});
}

TEST(EnumerationMaps, AudioDeviceKindBothWays) {
  // Device kinds have the same numbers on both sides, so one table serves both directions. If
  // either side is ever renumbered, this table has to be split in two, as it is for the capture
  // source kinds.
  const std::vector<MapCase> cases = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {9, 0}, {-1, 0}};
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(FromProtoAudioDeviceKind(static_cast<std::int32_t>(v)));
      },
      cases);
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(ToProtoAudioDeviceKind(static_cast<AudioDeviceKind>(v)));
      },
      cases);
}

TEST(EnumerationMaps, SceneTransitionBothWays) {
  // The numbers match on both sides here too. What the maps add over a cast is the range check: 4
  // and -1 come out as 0 in either direction.
  const std::vector<MapCase> cases = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {-1, 0}};
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(FromProtoSceneTransition(static_cast<std::int32_t>(v)));
      },
      cases);
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(ToProtoSceneTransition(static_cast<SceneTransition>(v)));
      },
      cases);
}

TEST(EnumerationMaps, VideoCodecBothWays) {
  // The last row tests a different edge in each direction. Narrowed to a signed 32-bit number,
  // 4294967295 becomes -1, a negative schema number; as an unsigned 32-bit number it stays the
  // largest value the controller side can hold. Both must give 0.
  const std::vector<MapCase> cases = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4294967295LL, 0}};
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(FromProtoVideoCodec(static_cast<std::int32_t>(v)));
      },
      cases);
  CheckMap(
      [](std::int64_t v) {
        // The controller keeps the codec as a plain unsigned number and not as an enumeration, so
        // the compiler cannot reject a stray value and the map has to.
        return static_cast<std::int64_t>(ToProtoVideoCodec(static_cast<std::uint32_t>(v)));
      },
      cases);
}

TEST(EnumerationMaps, RateControlBothWays) {
  // Rate control is also a plain unsigned number in the controller, with 1 and 2 as the known
  // modes. The unknown 7 comes back in the encoder settings test, where it must reach the record
  // as 0.
  const std::vector<MapCase> cases = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {7, 0}};
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(FromProtoRateControl(static_cast<std::int32_t>(v)));
      },
      cases);
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(ToProtoRateControl(static_cast<std::uint32_t>(v)));
      },
      cases);
}

TEST(EnumerationMaps, CaptureColourRangeToSchema) {
  // Colour range is tested in the outgoing direction, where 3 and -1 become 0. The capture source
  // test relies on the same fallback when it puts an unnamed range into a format record.
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(
            ToProtoCaptureColourRange(static_cast<CaptureColourRange>(v)));
      },
      {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}});
}

TEST(EnumerationMaps, OutputKindToSchema) {
  // Kinds 1 to 3 keep their numbers, and 4, the first number past them, gives 0. The output info
  // test uses that same 4 to show the fallback inside a whole record.
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(ToProtoOutputKind(static_cast<std::uint32_t>(v)));
      },
      {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}});
}

TEST(EnumerationMaps, OutputStateToSchema) {
  // State 0 and states 1 to 6 pass unchanged, and 7 is the first number to fall back to 0. Adding
  // a state means moving that last row, and also the 7 used in the output info test.
  CheckMap(
      [](std::int64_t v) {
        return static_cast<std::int64_t>(ToProtoOutputState(static_cast<std::uint32_t>(v)));
      },
      {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 0}});
}

TEST(EnumerationMaps, FilterKindsPassUnchangedBothWays) {
  // Unlike the enumerations above, a filter kind is not checked against a list: 42 and -5 must
  // survive in both directions instead of turning into 0. A filter this side does not recognise
  // thus keeps its number when a client reads the list and sends it back.
  for (std::int32_t kind : {0, 3, 8, 42, -5}) {
    SCOPED_TRACE(kind);
    SceneItem item;
    item.filters.push_back(FilterSpec{"f", kind, "", true});
    pb::SceneItem message;
    ToProtoSceneItem(item, &message);
    EXPECT_EQ(message.filters(0).kind(), kind);
    // Using at() matters here: if the reader returned an empty list, it would throw and fail the
    // test, whereas operator[] would read past the end.
    EXPECT_EQ(FromProtoVideoFilters(message.filters()).at(0).kind, kind);

    // Scene items and audio tracks have their own writers, and their filter lists have separate
    // readers, so the same round trip is repeated for audio.
    AudioTrack track;
    track.filters.push_back(FilterSpec{"a", kind, "", true});
    pb::AudioTrack audio;
    ToProtoAudioTrack(track, &audio);
    EXPECT_EQ(audio.filters(0).kind(), kind);
    EXPECT_EQ(FromProtoAudioFilters(audio.filters()).at(0).kind, kind);
  }
}

// --- Records ---

TEST(RecordDefaults, MatchTheDocumentedStartingValues) {
  const SceneItem item;
  EXPECT_TRUE(item.visible);
  EXPECT_TRUE(item.transform.preserve_aspect_ratio);
  const SceneItemUpdate update;
  // The presence flags have to start false. If one started true, an update built from an empty
  // request would overwrite a property the client never mentioned.
  EXPECT_FALSE(update.has_transform || update.has_visible || update.has_z_order ||
               update.has_shape || update.has_locked);
  // This default counts for nothing while has_visible is false; a reader of the update must look
  // at the flag before the value.
  EXPECT_TRUE(update.visible);
  EXPECT_EQ(update.shape, SceneItemShape::kRectangle);
  EXPECT_TRUE(FilterSpec{}.enabled);
  EXPECT_EQ(FilterSpec{}.kind, 0);
  const SceneTransitionSettings transition;
  EXPECT_EQ(transition.kind, SceneTransition::kFade);
  EXPECT_EQ(transition.duration_ms, 300U);
  EXPECT_EQ(transition.stinger_transition_point_ms, 500U);
  // A denominator of 1 keeps the frame rate a valid fraction even when a source fills in the
  // numerator alone.
  EXPECT_EQ(CaptureDeviceFormat{}.frames_per_second_denominator, 1U);
  EXPECT_EQ(PreviewSessionInfo{}.producer_mutex_key, 0U);
  EXPECT_EQ(PreviewSessionInfo{}.consumer_mutex_key, 1U);
  EXPECT_EQ(RemoteControlSettings{}.port, 4455U);
  const EncoderSettings settings;
  // The fields are unsigned, so none can be negative and cancel another; a sum of zero stands for
  // eight separate checks that each starts at zero.
  EXPECT_EQ(settings.codec + settings.bitrate_kbps + settings.rate_control +
                settings.keyframe_interval_seconds + settings.audio_bitrate_kbps +
                settings.output_width + settings.output_height + settings.frames_per_second,
            0U);
}

TEST(SceneConversions, ItemCopiesEveryFieldAndAlwaysCarriesItsTransform) {
  SceneItem item;
  item.item_id = "i1";
  item.kind = CaptureSourceKind::kGame;
  item.source_id = "game:42";
  item.display_name = "Game";
  // This transform holds nothing but zeros and false, the same as an empty message. A converter
  // that skipped empty-looking transforms would leave the field unset, which the has_transform()
  // check below detects. The false flag also differs from the record's own default of true.
  item.transform = SceneItemTransform{0, 0, 0, 0, false};
  item.visible = false;
  item.z_order = 7;
  item.capturing = true;
  item.last_error = "lost";
  item.source_width = 1280;
  item.source_height = 720;
  // This count, 1099511627776, needs more than 32 bits. Cut down to 32 bits on the way it would
  // turn into 0, so the test proves the full width is kept.
  item.frames_captured = 1ULL << 40;
  item.shape = SceneItemShape::kDiamond;
  item.filters = {FilterSpec{"f1", 5, "radius=3", false}};
  item.locked = true;
  item.is_group = true;
  item.group_member_ids = {"m1", "m2"};

  pb::SceneItem message;
  ToProtoSceneItem(item, &message);
  EXPECT_EQ(message.item_id(), "i1");
  EXPECT_EQ(message.kind(), pb::CAPTURE_SOURCE_KIND_GAME);
  EXPECT_EQ(message.source_id(), "game:42");
  EXPECT_EQ(message.display_name(), "Game");
  ASSERT_TRUE(message.has_transform());
  EXPECT_FALSE(message.transform().preserve_aspect_ratio());
  EXPECT_FALSE(message.visible());
  EXPECT_EQ(message.z_order(), 7U);
  EXPECT_TRUE(message.capturing());
  EXPECT_EQ(message.last_error(), "lost");
  EXPECT_EQ(message.source_width(), 1280U);
  EXPECT_EQ(message.source_height(), 720U);
  EXPECT_EQ(message.frames_captured(), 1ULL << 40);
  EXPECT_EQ(message.shape(), pb::SCENE_ITEM_SHAPE_DIAMOND);
  ASSERT_EQ(message.filters_size(), 1);
  EXPECT_EQ(message.filters(0).filter_id(), "f1");
  EXPECT_EQ(message.filters(0).params(), "radius=3");
  EXPECT_FALSE(message.filters(0).enabled());
  EXPECT_TRUE(message.locked());
  EXPECT_TRUE(message.is_group());
  // Copying the repeated field into a vector lets one comparison check the number of members,
  // their text and their order.
  EXPECT_EQ(std::vector<std::string>(message.group_member_ids().begin(),
                                     message.group_member_ids().end()),
            (std::vector<std::string>{"m1", "m2"}));
}

TEST(SceneConversions, StateKeepsItemOrder) {
  SceneState state;
  state.items.resize(3);
  state.items[0].item_id = "a";
  state.items[1].item_id = "b";
  state.items[2].item_id = "c";
  state.canvas_width = 1920;
  state.canvas_height = 1080;
  state.scene_revision = 99;
  pb::SceneState message;
  ToProtoSceneState(state, &message);
  ASSERT_EQ(message.items_size(), 3);
  // Joining the three ids checks the order in a single comparison: swapping two items would give a
  // string such as "bac".
  EXPECT_EQ(message.items(0).item_id() + message.items(1).item_id() + message.items(2).item_id(),
            "abc");
  EXPECT_EQ(message.canvas_width(), 1920U);
  EXPECT_EQ(message.canvas_height(), 1080U);
  EXPECT_EQ(message.scene_revision(), 99U);
}

TEST(SceneConversions, CaptureSourceFormsOrdinaryAndCamera) {
  CaptureSourceDescriptor card;
  card.kind = CaptureSourceKind::kCaptureCard;
  card.source_id = "capture-card:dev0";
  card.display_name = "Card";
  card.width = 3840;
  card.height = 2160;
  // The card is marked unavailable on purpose, because the two conversions below treat that flag
  // differently.
  card.available = false;
  card.detail = "USB";
  card.camera_source_id = "camera:dev0";
  CaptureDeviceFormat format;
  format.width = 1920;
  format.height = 1080;
  // The rate travels as a fraction, here 60000/1001 or about 59.94 frames per second. Keeping two
  // integers avoids the rounding that a single number would bring.
  format.frames_per_second_numerator = 60000;
  format.frames_per_second_denominator = 1001;
  format.raw_format = "NV12";
  // The value 9 lies outside the known ranges 0 to 2, so the nested format must go out with an
  // unspecified range, while the rest of the format is copied as usual.
  format.reported_colour_range = static_cast<CaptureColourRange>(9);
  format.limited_source_id = "capture-card:dev0?range=limited";
  format.full_source_id = "capture-card:dev0?range=full";
  card.capture_formats = {format};

  pb::CaptureSourceDescriptor ordinary;
  ToProtoCaptureSourceDescriptor(card, &ordinary);
  EXPECT_EQ(ordinary.kind(), pb::CAPTURE_SOURCE_KIND_CAPTURE_CARD);
  EXPECT_EQ(ordinary.source_id(), "capture-card:dev0");
  EXPECT_FALSE(ordinary.available());
  ASSERT_EQ(ordinary.capture_formats_size(), 1);
  EXPECT_EQ(ordinary.capture_formats(0).frames_per_second_numerator(), 60000U);
  EXPECT_EQ(ordinary.capture_formats(0).frames_per_second_denominator(), 1001U);
  EXPECT_EQ(ordinary.capture_formats(0).raw_format(), "NV12");
  EXPECT_EQ(ordinary.capture_formats(0).reported_colour_range(),
            pb::CAPTURE_COLOUR_RANGE_UNSPECIFIED);
  EXPECT_EQ(ordinary.capture_formats(0).limited_source_id(), "capture-card:dev0?range=limited");
  EXPECT_EQ(ordinary.capture_formats(0).full_source_id(), "capture-card:dev0?range=full");

  pb::CaptureSourceDescriptor camera;
  // The same card record can be offered as a camera. This form takes its id from camera_source_id
  // and sets the kind to camera, but keeps the name, size and detail. It reports available as true
  // even though the card says false, and it leaves the capture formats out.
  ToProtoCaptureSourceAsCamera(card, &camera);
  EXPECT_EQ(camera.kind(), pb::CAPTURE_SOURCE_KIND_CAMERA);
  EXPECT_EQ(camera.source_id(), "camera:dev0");
  EXPECT_EQ(camera.display_name(), "Card");
  EXPECT_EQ(camera.width(), 3840U);
  EXPECT_EQ(camera.detail(), "USB");
  EXPECT_TRUE(camera.available());
  EXPECT_EQ(camera.capture_formats_size(), 0);
}

TEST(SceneConversions, TransitionSettingsAndDescriptors) {
  // The initialiser is positional, so a field added in the middle of the record shifts the values
  // after it. Ready and an error text are set together to show that the converter copies both as
  // they are and does not reconcile them.
  SceneTransitionSettings settings{SceneTransition::kStinger, 800, "/clips/s.mov", 1200, true,
                                   "clip has no alpha", 2500};
  pb::SceneTransitionSettings message;
  ToProtoTransitionSettings(settings, &message);
  EXPECT_EQ(message.kind(), pb::SCENE_TRANSITION_STINGER);
  EXPECT_EQ(message.duration_ms(), 800U);
  EXPECT_EQ(message.stinger_path(), "/clips/s.mov");
  EXPECT_EQ(message.stinger_transition_point_ms(), 1200U);
  EXPECT_TRUE(message.stinger_ready());
  EXPECT_EQ(message.stinger_error(), "clip has no alpha");
  EXPECT_EQ(message.stinger_duration_ms(), 2500U);

  pb::SceneDescriptor scene;
  ToProtoSceneDescriptor(SceneDescriptor{"s1", "Main", true, true, 4}, &scene);
  EXPECT_EQ(scene.scene_id(), "s1");
  EXPECT_TRUE(scene.is_active());
  EXPECT_TRUE(scene.is_preview());
  EXPECT_EQ(scene.item_count(), 4U);

  pb::SceneCollectionDescriptor collection;
  ToProtoSceneCollectionDescriptor(SceneCollectionDescriptor{"c1", "Show", true, 3}, &collection);
  EXPECT_EQ(collection.collection_id(), "c1");
  EXPECT_EQ(collection.name(), "Show");
  EXPECT_TRUE(collection.is_active());
  EXPECT_EQ(collection.scene_count(), 3U);
}

TEST(SceneConversions, SetSceneItemUpdateFollowsPresence) {
  // Each case pairs a function that fills a request with one that inspects the resulting update.
  // The cases check the flags as well as the values, since an absent field and one sent with its
  // default value differ in the flag alone.
  struct Case {
    const char* name;
    std::function<void(pb::SetSceneItemRequest&)> fill;
    std::function<void(const SceneItemUpdate&)> check;
  };
  const std::vector<Case> cases = {
      {"nothing present",
       [](pb::SetSceneItemRequest&) {},
       [](const SceneItemUpdate& u) {
         EXPECT_FALSE(u.has_transform || u.has_visible || u.has_z_order || u.has_shape ||
                      u.has_locked);
       }},
      {"rectangle shape present",
       [](pb::SetSceneItemRequest& r) { r.set_shape(pb::SCENE_ITEM_SHAPE_RECTANGLE); },
       [](const SceneItemUpdate& u) {
         // Rectangle is also the default shape of an update, so the value cannot show whether the
         // client sent it. The flag carries that difference.
         EXPECT_TRUE(u.has_shape);
         EXPECT_EQ(u.shape, SceneItemShape::kRectangle);
         EXPECT_FALSE(u.has_visible);
       }},
      {"circle shape present",
       [](pb::SetSceneItemRequest& r) { r.set_shape(pb::SCENE_ITEM_SHAPE_CIRCLE); },
       [](const SceneItemUpdate& u) {
         EXPECT_TRUE(u.has_shape);
         EXPECT_EQ(u.shape, SceneItemShape::kCircle);
       }},
      {"false and zero values present",
       [](pb::SetSceneItemRequest& r) {
         // False and zero are real requests here: hide the item, move it to position 0, unlock it.
         // Setting a field must count as presence whatever its value, or a client could never hide
         // an item.
         r.set_visible(false);
         r.set_z_order(0);
         r.set_locked(false);
       },
       [](const SceneItemUpdate& u) {
         EXPECT_TRUE(u.has_visible && u.has_z_order && u.has_locked);
         EXPECT_FALSE(u.visible);
         EXPECT_EQ(u.z_order, 0U);
         EXPECT_FALSE(u.has_shape || u.has_transform);
       }},
      {"transform present",
       [](pb::SetSceneItemRequest& r) {
         pb::SceneItemTransform* t = r.mutable_transform();
         t->set_x(-10);
         t->set_y(20);
         t->set_width(640);
         t->set_height(360);
       },
       [](const SceneItemUpdate& u) {
         EXPECT_TRUE(u.has_transform);
         EXPECT_EQ(u.transform.x, -10);
         EXPECT_EQ(u.transform.y, 20);
         EXPECT_EQ(u.transform.width, 640U);
         EXPECT_EQ(u.transform.height, 360U);
         // Presence is tracked for the transform as a whole. The aspect flag was not set in the
         // request, so it arrives as false and not as the record's default of true; a client that
         // wants it kept has to send it along with the geometry.
         EXPECT_FALSE(u.transform.preserve_aspect_ratio);
       }},
      {"transform keeping the aspect ratio",
       [](pb::SetSceneItemRequest& r) {
         r.mutable_transform()->set_width(640);
         r.mutable_transform()->set_preserve_aspect_ratio(true);
       },
       [](const SceneItemUpdate& u) {
         EXPECT_TRUE(u.has_transform);
         EXPECT_TRUE(u.transform.preserve_aspect_ratio);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each case keeps fields set by one case from appearing as present in the
    // next.
    pb::SetSceneItemRequest request;
    request.set_item_id("i1");
    c.fill(request);
    c.check(FromProtoSceneItemUpdate(request));
  }
}

// --- Audio ---

TEST(AudioConversions, MixerStateCopiesTracksRevisionAndSelection) {
  AudioMixerState state;
  AudioTrack track;
  track.track_id = "t1";
  track.kind = AudioDeviceKind::kMicrophone;
  track.device_id = "microphone:x";
  track.display_name = "Mic";
  track.gain_db = -6.5F;
  track.muted = true;
  track.capturing = true;
  track.last_error = "gone";
  track.device_channels = 2;
  track.device_sample_rate = 48000;
  track.frames_captured = 480;
  track.filters = {FilterSpec{"g", 7, "gain_db=3", true}};
  // Off is sent as a non-zero schema number, so a converter that forgot this field would show up
  // as unspecified in the check below.
  track.monitoring = MonitoringMode::kOff;
  state.tracks = {track};
  state.recording_track_ids = {"t1"};
  state.sample_rate = 48000;
  state.channels = 2;
  state.revision = 12;

  pb::AudioMixerState message;
  ToProtoAudioMixerState(state, &message);
  // This has to be an ASSERT, because the next line indexes the first track and must not run on an
  // empty list.
  ASSERT_EQ(message.tracks_size(), 1);
  const pb::AudioTrack& out = message.tracks(0);
  EXPECT_EQ(out.track_id(), "t1");
  EXPECT_EQ(out.kind(), pb::AUDIO_DEVICE_KIND_MICROPHONE);
  EXPECT_EQ(out.device_id(), "microphone:x");
  EXPECT_EQ(out.display_name(), "Mic");
  EXPECT_FLOAT_EQ(out.gain_db(), -6.5F);
  EXPECT_TRUE(out.muted());
  EXPECT_TRUE(out.capturing());
  EXPECT_EQ(out.last_error(), "gone");
  EXPECT_EQ(out.device_channels(), 2U);
  EXPECT_EQ(out.device_sample_rate(), 48000U);
  EXPECT_EQ(out.frames_captured(), 480U);
  EXPECT_EQ(out.filters(0).params(), "gain_db=3");
  EXPECT_EQ(out.monitoring(), pb::MONITORING_MODE_OFF);
  EXPECT_EQ(message.recording_track_ids(0), "t1");
  EXPECT_EQ(message.sample_rate(), 48000U);
  EXPECT_EQ(message.channels(), 2U);
  EXPECT_EQ(message.mixer_revision(), 12U);
}

TEST(AudioConversions, SetAudioTrackUpdateFollowsPresence) {
  struct Case {
    const char* name;
    std::function<void(pb::SetAudioTrackRequest&)> fill;
    AudioTrackUpdate expected;
  };
  // The expected records are positional: has_gain, gain_db, has_muted, muted, has_monitoring,
  // monitoring. A monitoring field sent as unspecified or as the unknown 9 still counts as
  // present, so it yields flag 1 with mode off, which is a change and not the same as leaving the
  // field out.
  const std::vector<Case> cases = {
      {"nothing present", [](pb::SetAudioTrackRequest&) {}, {}},
      {"gain passes unclamped when finite",
       [](pb::SetAudioTrackRequest& r) { r.set_gain_db(30.0F); },
       {1, 30.0F, 0, 0, 0, MonitoringMode::kOff}},
      {"muted false present", [](pb::SetAudioTrackRequest& r) { r.set_muted(false); },
       {0, 0.0F, 1, 0, 0, MonitoringMode::kOff}},
      {"monitoring unspecified turns monitoring off",
       [](pb::SetAudioTrackRequest& r) { r.set_monitoring(pb::MONITORING_MODE_UNSPECIFIED); },
       {0, 0.0F, 0, 0, 1, MonitoringMode::kOff}},
      {"monitoring unknown turns monitoring off",
       [](pb::SetAudioTrackRequest& r) { r.set_monitoring(static_cast<pb::MonitoringMode>(9)); },
       {0, 0.0F, 0, 0, 1, MonitoringMode::kOff}},
      {"monitor and output",
       [](pb::SetAudioTrackRequest& r) {
         r.set_monitoring(pb::MONITORING_MODE_MONITOR_AND_OUTPUT);
         r.set_muted(true);
       },
       {0, 0.0F, 1, 1, 1, MonitoringMode::kMonitorAndOutput}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::SetAudioTrackRequest request;
    c.fill(request);
    const AudioTrackUpdate update = FromProtoAudioTrackUpdate(request);
    EXPECT_EQ(update.has_gain, c.expected.has_gain);
    EXPECT_EQ(update.gain_db, c.expected.gain_db);
    EXPECT_EQ(update.has_muted, c.expected.has_muted);
    EXPECT_EQ(update.muted, c.expected.muted);
    EXPECT_EQ(update.has_monitoring, c.expected.has_monitoring);
    EXPECT_EQ(update.monitoring, c.expected.monitoring);
  }
}

TEST(AudioConversions, GainThatIsNotAFiniteNumberBecomesTheNearerBound) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float sent;
    float expected;
  };
  // NaN of either sign and minus infinity become -120, and plus infinity becomes 24. Finite values
  // pass untouched however large, so 30 stays 30 and the largest float stays itself; limiting
  // those is left to a later step.
  const Case cases[] = {
      {"quiet NaN", std::numeric_limits<float>::quiet_NaN(), -120.0F},
      {"negative NaN", -std::numeric_limits<float>::quiet_NaN(), -120.0F},
      {"+inf", kInf, 24.0F},
      {"-inf", -kInf, -120.0F},
      {"finite above the range stays for the mixer's clamp", 30.0F, 30.0F},
      {"finite below the range stays for the mixer's clamp", -200.0F, -200.0F},
      {"largest float", std::numeric_limits<float>::max(), std::numeric_limits<float>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::SetAudioTrackRequest request;
    request.set_gain_db(c.sent);
    const AudioTrackUpdate update = FromProtoAudioTrackUpdate(request);
    // NaN is tested on its own because it compares false with every number, so a clamp built on
    // comparisons could let it through to the audio. The check also gives a clearer failure than
    // an equality with NaN would.
    ASSERT_FALSE(std::isnan(update.gain_db));
    EXPECT_EQ(update.gain_db, c.expected);
  }
}

TEST(AudioConversions, DeviceDescriptorCopiesEveryField) {
  pb::AudioDeviceDescriptor message;
  ToProtoAudioDeviceDescriptor(
      AudioDeviceDescriptor{AudioDeviceKind::kSystemOutput, "system-output:a", "Speakers", true,
                            2, 44100, true, "HDMI"},
      &message);
  EXPECT_EQ(message.kind(), pb::AUDIO_DEVICE_KIND_SYSTEM_OUTPUT);
  EXPECT_EQ(message.device_id(), "system-output:a");
  EXPECT_EQ(message.display_name(), "Speakers");
  EXPECT_TRUE(message.is_default());
  EXPECT_EQ(message.channels(), 2U);
  EXPECT_EQ(message.sample_rate(), 44100U);
  EXPECT_TRUE(message.available());
  EXPECT_EQ(message.detail(), "HDMI");
}

// --- Outputs ---

TEST(OutputConversions, InfoAlwaysCarriesSettingsAndStats) {
  OutputInfo info;
  info.output_id = "o1";
  // Kind 4 and state 7 are the first numbers past the known ones, so both must be sent as
  // unspecified. Settings and stats are left at their defaults, yet the message must still contain
  // both parts, so a client can tell zero counters from missing ones.
  info.kind = 4;
  info.state = 7;
  pb::OutputInfo message;
  ToProtoOutputInfo(info, &message);
  EXPECT_EQ(message.kind(), pb::OUTPUT_KIND_UNSPECIFIED);
  EXPECT_EQ(message.state(), pb::OUTPUT_STATE_UNSPECIFIED);
  EXPECT_TRUE(message.has_settings());
  EXPECT_TRUE(message.has_stats());
}

TEST(OutputConversions, InfoCopiesSettingsStatsAndDestination) {
  OutputInfo info;
  info.output_id = "o2";
  info.kind = 2;
  info.display_name = "Live stream";
  info.state = 1;
  info.last_error = "ingest refused the key";
  info.settings = EncoderSettings{2, "{ENC}", 6000, 1, 2, 160, 1280, 720, 30};
  // The eight counters all differ, so two fields swapped in the converter would fail the checks
  // below.
  info.stats = OutputStats{1000, 2000, 3000, 4, 5, 6, 7, 8};
  info.destination = "rtmp://ingest/app";
  pb::OutputInfo message;
  ToProtoOutputInfo(info, &message);
  EXPECT_EQ(message.output_id(), "o2");
  EXPECT_EQ(message.kind(), pb::OUTPUT_KIND_RTMP);
  EXPECT_EQ(message.display_name(), "Live stream");
  EXPECT_EQ(message.state(), pb::OUTPUT_STATE_STARTING);
  EXPECT_EQ(message.last_error(), "ingest refused the key");
  EXPECT_EQ(message.settings().codec(), pb::VIDEO_CODEC_HEVC);
  EXPECT_EQ(message.settings().encoder_id(), "{ENC}");
  EXPECT_EQ(message.settings().bitrate_kbps(), 6000U);
  EXPECT_EQ(message.settings().rate_control(), pb::RATE_CONTROL_CONSTANT_BITRATE);
  EXPECT_EQ(message.settings().keyframe_interval_seconds(), 2U);
  EXPECT_EQ(message.settings().audio_bitrate_kbps(), 160U);
  EXPECT_EQ(message.settings().output_width(), 1280U);
  EXPECT_EQ(message.settings().output_height(), 720U);
  EXPECT_EQ(message.settings().frames_per_second(), 30U);
  EXPECT_EQ(message.stats().duration_ms(), 1000U);
  EXPECT_EQ(message.stats().bytes_written(), 2000U);
  EXPECT_EQ(message.stats().frames_encoded(), 3000U);
  EXPECT_EQ(message.stats().frames_dropped(), 4U);
  EXPECT_EQ(message.stats().video_bitrate_kbps(), 5U);
  EXPECT_EQ(message.stats().audio_bitrate_kbps(), 6U);
  EXPECT_EQ(message.stats().encoder_queue(), 7U);
  EXPECT_EQ(message.stats().reconnects(), 8U);
  EXPECT_EQ(message.destination(), "rtmp://ingest/app");
}

TEST(OutputConversions, EncoderSettingsFromRequest) {
  // The default instance is what a generated getter returns when a message field was never set.
  // Converting it must work and give codec 0, so a caller can pass on the settings of a request
  // without testing for them first.
  EXPECT_EQ(FromProtoEncoderSettings(pb::EncoderSettings::default_instance()).codec, 0U);
  pb::EncoderSettings message;
  // Codec 5 and rate control 7 can arrive because proto3 enumerations keep unknown numbers when
  // parsed. The converter folds both to 0, so the controller does not store a number it cannot
  // interpret.
  message.set_codec(static_cast<pb::VideoCodec>(5));
  message.set_encoder_id("{X}");
  message.set_bitrate_kbps(2500);
  message.set_rate_control(static_cast<pb::RateControl>(7));
  message.set_keyframe_interval_seconds(4);
  message.set_audio_bitrate_kbps(96);
  // A size of 1 by 2 at 3 frames per second is no sensible output, but it comes through unchanged:
  // the conversion copies these numbers and does not judge them.
  message.set_output_width(1);
  message.set_output_height(2);
  message.set_frames_per_second(3);
  const EncoderSettings settings = FromProtoEncoderSettings(message);
  EXPECT_EQ(settings.codec, 0U);
  EXPECT_EQ(settings.encoder_id, "{X}");
  EXPECT_EQ(settings.bitrate_kbps, 2500U);
  EXPECT_EQ(settings.rate_control, 0U);
  EXPECT_EQ(settings.keyframe_interval_seconds, 4U);
  EXPECT_EQ(settings.audio_bitrate_kbps, 96U);
  EXPECT_EQ(settings.output_width, 1U);
  EXPECT_EQ(settings.output_height, 2U);
  EXPECT_EQ(settings.frames_per_second, 3U);
}

// --- Preview and services ---

TEST(ServiceConversions, PreviewSessionHasFixedPixelFormat) {
  PreviewSessionInfo info{"p1", "tex.preview", "tex.studio", 1920, 1080, 60, 0, 1};
  pb::StartPreviewResponse message;
  ToProtoPreviewSession(info, &message);
  EXPECT_EQ(message.preview_session_id(), "p1");
  EXPECT_EQ(message.shared_texture_name(), "tex.preview");
  EXPECT_EQ(message.studio_shared_texture_name(), "tex.studio");
  EXPECT_EQ(message.width(), 1920U);
  EXPECT_EQ(message.height(), 1080U);
  EXPECT_EQ(message.frames_per_second(), 60U);
  // The record has no pixel format member, so the converter supplies this constant itself. If the
  // texture format ever changes, the converter and this line must change with it.
  EXPECT_EQ(message.pixel_format(), pb::PREVIEW_PIXEL_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(message.producer_mutex_key(), 0U);
  EXPECT_EQ(message.consumer_mutex_key(), 1U);
}

TEST(ServiceConversions, CameraIndicatorAndRemoteSettings) {
  pb::VirtualCameraState camera;
  ToProtoVirtualCameraState(
      VirtualCameraState{true, true, false, "no canvas", 1280, 720, 30, "Zorvi Quarnelo"}, &camera);
  EXPECT_TRUE(camera.supported());
  EXPECT_TRUE(camera.source_registered());
  EXPECT_FALSE(camera.running());
  EXPECT_EQ(camera.last_error(), "no canvas");
  EXPECT_EQ(camera.width(), 1280U);
  EXPECT_EQ(camera.height(), 720U);
  EXPECT_EQ(camera.frames_per_second(), 30U);
  EXPECT_EQ(camera.display_name(), "Zorvi Quarnelo");

  pb::SafeIndicatorState indicator;
  ToProtoSafeIndicatorState(
      SafeIndicatorState{true, true, false, true, false, true, "no overlay window"}, &indicator);
  EXPECT_TRUE(indicator.supported());
  EXPECT_TRUE(indicator.enabled());
  EXPECT_FALSE(indicator.streaming());
  EXPECT_TRUE(indicator.recording());
  EXPECT_FALSE(indicator.camera_active());
  EXPECT_TRUE(indicator.affinity_protected());
  EXPECT_EQ(indicator.last_error(), "no overlay window");

  pb::RemoteControlSettings remote;
  ToProtoRemoteControlSettings(
      RemoteControlSettings{true, 4455, true, "c2DtjyQ7MPLvo9N8", false, 3, "port in use"},
      &remote);
  EXPECT_TRUE(remote.enabled());
  EXPECT_EQ(remote.port(), 4455U);
  EXPECT_TRUE(remote.allow_remote_hosts());
  EXPECT_EQ(remote.password(), "c2DtjyQ7MPLvo9N8");
  EXPECT_FALSE(remote.running());
  EXPECT_EQ(remote.connected_clients(), 3U);
  EXPECT_EQ(remote.last_error(), "port in use");
}

// --- Outgoing UTF-8 ---

TEST(OutgoingText, EveryOutgoingStringIsValidUtf8) {
  struct Case {
    const char* name;
    std::string engine_text;
    std::string sent;
  };
  // The replacement character is the three bytes EF BF BD. A character cut short gives one of
  // them, as in the name ending in C3. The overlong form C0 AF gives two, because neither byte can
  // be part of a valid sequence.
  const Case cases[] = {
      {"well-formed text is kept byte for byte", "Câmera \xF0\x9F\x8E\xA5 1",
       "Câmera \xF0\x9F\x8E\xA5 1"},
      {"stray byte", "Mic \xFF", "Mic \xEF\xBF\xBD"},
      {"name cut inside a character", "Caf\xC3", "Caf\xEF\xBF\xBD"},
      {"overlong form", "a\xC0\xAF", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutgoingText(c.engine_text), c.sent);
  }
}

// The fault this guards against: a proto3 parser refuses a whole message that carries one
// invalid string, so a client would lose the reply or event.
TEST(OutgoingText, MessagesWithBadEngineTextStillParseOnTheClient) {
  AudioMixerState state;
  AudioTrack track;
  track.track_id = "t1";
  track.display_name = "Headset \xE2\x82";  // cut inside the euro sign
  // These are two continuation bytes with no lead byte, so each is replaced separately. The space
  // after them also ends the hex escape; without it the d of "device" would be read as another hex
  // digit.
  track.last_error = "\x80\x81 device unplugged";
  track.filters = {FilterSpec{"f", 1, "name=\xFE", true}};
  state.tracks = {track};
  // Strings in a repeated field need the guard as well. This one is not compared afterwards, but
  // leaving it invalid would be enough to make the parse below fail.
  state.recording_track_ids = {"\xC3"};

  pb::Envelope envelope;
  // The mixer is written straight into its place inside the envelope, so the test covers the whole
  // nested message a client would receive.
  ToProtoAudioMixerState(
      state, envelope.mutable_event()->mutable_audio_mixer_changed()->mutable_mixer());
  std::string wire;
  ASSERT_TRUE(envelope.SerializeToString(&wire));
  pb::Envelope parsed;
  // Parsing is the deciding step: the C++ library can serialise a string with bad UTF-8 and still
  // report success, and it is the reader that refuses it.
  ASSERT_TRUE(parsed.ParseFromString(wire));
  const pb::AudioTrack& out = parsed.event().audio_mixer_changed().mixer().tracks(0);
  // The two bytes E2 82 are the valid beginning of one character, so together they become a single
  // replacement, unlike the two stray bytes in the error text.
  EXPECT_EQ(out.display_name(), "Headset \xEF\xBF\xBD");
  EXPECT_EQ(out.last_error(), "\xEF\xBF\xBD\xEF\xBF\xBD device unplugged");
  EXPECT_EQ(out.filters(0).params(), "name=\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quarnelo::ipc
