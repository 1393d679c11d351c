// A few requests of every controller driven through the real frame codec, the real dispatcher
// (gates and handshake included) and the real event builders, with recording fakes behind the
// seven interfaces. The fakes publish their change events from inside the call, as the engine's
// adapters do, into the same byte stream the reply then joins, so the client's view of the order
// is checked: every change event arrives before the response of the request that caused it.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lifecycle.h"
#include "core/process.h"
#include "core/shutdown_signal.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "ipc/frame_codec.h"
#include "support/fake_controllers.h"

namespace quarnelo::ipc {
namespace {
namespace pb = control::v1;
using quarnelo::testing::FakeAudioController;
using quarnelo::testing::FakeOutputController;
using quarnelo::testing::FakePreviewController;
using quarnelo::testing::FakeRemoteControlController;
using quarnelo::testing::FakeSafeIndicatorController;
using quarnelo::testing::FakeSceneController;
using quarnelo::testing::FakeVirtualCameraController;

// Plays both client and engine in one process, without a socket. Wire encodes a request, decodes
// it again, hands it to ControlDispatcher::Handle and gives back what the client would read. It
// also owns the session, so the handshake must be its first exchange. The fixture does that in
// SetUp, and Attach then connects the fakes and the callbacks that broadcast through the same
// Wire. Callbacks run inside Handle and the reply is queued after it returns, which puts events
// first. Tests about an older protocol build a second Wire.
constexpr char kWorkspace[] = "ws-end-to-end";

// The engine side of one connection: bytes in, dispatcher, bytes out. Events broadcast by the
// fakes and replies share the outgoing byte stream in the order they were queued.
class Wire {
 public:
  // GoogleTest's ASSERT macros cannot be used in a constructor, so failures are only recorded here
  // and the code goes on.
  Wire() {
    auto identity = CurrentProcessIdentity();
    EXPECT_TRUE(identity.ok());
    // A failed lookup has been reported just above; the empty identity avoids asking a failed
    // result for its value.
    lifecycle_ = std::make_unique<EngineLifecycle>("0.1.0", 1, 19, "instance-1", kWorkspace,
                                                   identity.ok() ? identity.value()
                                                                 : ProcessIdentity{});
    auto signal = ShutdownSignal::Create();
    EXPECT_TRUE(signal.ok());
    shutdown_ = std::move(signal).value();
    // The dispatcher gets bare pointers to the lifecycle and the signal, which Wire goes on
    // owning. The token, the workspace and major version 1 have to agree with what Hello() sends,
    // or the handshake would not be accepted.
    dispatcher_ = std::make_unique<ControlDispatcher>(lifecycle_.get(), shutdown_.get(), Token(),
                                                      kWorkspace, 1, 19);
  }

  // Static, so that Hello() can present the matching token without having a Wire at hand.
  static std::vector<std::uint8_t> Token() { return std::vector<std::uint8_t>(32, 0x5A); }

  ControlDispatcher& dispatcher() { return *dispatcher_; }

  // What the engine's notifications do: take the next sequence number, build, broadcast.
  void Broadcast(pb::Envelope event) { Queue(event); }
  // One counter for events of every kind, so two events caused by one request get neighbouring
  // numbers.
  std::uint64_t NextSequence() { return TakeEventSequence(sequence_); }

  // The client writes one framed request; the engine decodes it, dispatches it and queues the
  // reply. Returns the envelopes the client reads, in arrival order.
  std::vector<pb::Envelope> Exchange(const pb::Envelope& request) {
    // Going through bytes instead of passing the envelope along means that the dispatcher sees
    // only what survives the encoding.
    auto frame = EncodeFrame(request);
    EXPECT_TRUE(frame.ok());
    engine_in_.Append(std::span<const std::uint8_t>(frame.value()));
    pb::Envelope decoded;
    EXPECT_EQ(engine_in_.Next(decoded).status, FrameDecodeStatus::kOk);
    // The same session object serves every exchange, which is how a request is known to follow a
    // handshake. Fakes that report a change do so before this call returns, so their events are
    // already queued when the reply joins them.
    DispatchResult result = dispatcher_->Handle(decoded, session_);
    last_close_after_ = result.close_after;
    Queue(result.reply);
    return ClientReads();
  }

  bool last_close_after() const { return last_close_after_; }

 private:
  // Returns void because ASSERT_TRUE requires it. The assertion stops before a failed encoding is
  // asked for its bytes.
  void Queue(const pb::Envelope& envelope) {
    auto frame = EncodeFrame(envelope);
    ASSERT_TRUE(frame.ok()) << frame.error().message;
    client_in_.Append(std::span<const std::uint8_t>(frame.value()));
  }

  std::vector<pb::Envelope> ClientReads() {
    std::vector<pb::Envelope> read;
    pb::Envelope envelope;
    // Reads until the decoder yields no further envelope, so the next Exchange starts with an
    // empty stream and its indexes count only its own envelopes. Any status but kOk ends the loop,
    // so a frame that could not be decoded would show up as a missing envelope.
    while (client_in_.Next(envelope).status == FrameDecodeStatus::kOk) {
      read.push_back(envelope);
      envelope.Clear();
    }
    return read;
  }

  std::unique_ptr<EngineLifecycle> lifecycle_;
  std::unique_ptr<ShutdownSignal> shutdown_;
  // Declared after the lifecycle and the signal and therefore destroyed before them, as it holds
  // pointers to both.
  std::unique_ptr<ControlDispatcher> dispatcher_;
  EventSequence sequence_{0};
  // Carries the outcome of the handshake from one exchange to the next. A new Wire starts without
  // one, which lets a test negotiate another minor.
  SessionState session_;
  // Each direction has its own decoder and buffer, so the request being read cannot mix with
  // events queued for the client meanwhile.
  FrameDecoder engine_in_;
  FrameDecoder client_in_;
  bool last_close_after_ = false;
};

pb::Envelope Request(const std::string& id) {
  pb::Envelope envelope;
  envelope.set_message_id(id);
  // Touching the sub-message makes the envelope a request even before a particular kind of request
  // is filled in.
  envelope.mutable_request();
  return envelope;
}

pb::Envelope Hello(std::uint32_t max_minor) {
  pb::Envelope envelope = Request("hello");
  pb::ClientHello* hello = envelope.mutable_request()->mutable_client_hello();
  hello->set_protocol_major(1);
  hello->set_min_protocol_minor(0);
  // The client offers the minors from 0 up to this value, while the engine side is built with 19.
  // Offering 15 settles on 15 and offering 18 on 18, which the tests with a second Wire check
  // before they go on.
  hello->set_max_protocol_minor(max_minor);
  hello->set_workspace_id(kWorkspace);
  const std::vector<std::uint8_t> token = Wire::Token();
  // Copied as a range, so all 32 bytes are kept whatever their values.
  hello->set_session_token(std::string(token.begin(), token.end()));
  hello->set_client_instance_id("client-1");
  hello->set_client_app_version("test");
  return envelope;
}

// The events read before the last envelope, which must be the response to `id`.
std::vector<pb::Event::KindCase> EventsThenResponse(const std::vector<pb::Envelope>& read,
                                                    const std::string& id) {
  std::vector<pb::Event::KindCase> events;
  EXPECT_FALSE(read.empty());
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value.
  // This return is what keeps back() away from an empty vector.
  if (read.empty()) return events;
  // Comparing i + 1 leaves out the last envelope without subtracting from an unsigned size. Three
  // envelopes give two events, and a lone response gives an empty list.
  for (std::size_t i = 0; i + 1 < read.size(); ++i) {
    EXPECT_TRUE(read[i].has_event()) << "only events precede the response";
    events.push_back(read[i].event().kind_case());
  }
  EXPECT_TRUE(read.back().has_response());
  EXPECT_EQ(read.back().correlation_id(), id);
  return events;
}

class ControllersEndToEnd : public ::testing::Test {
 protected:
  // Stops at the handshake. The fakes stay unattached until a test calls Attach(), which leaves
  // room for checking the replies of an engine without controllers.
  void SetUp() override { Connect(19); }

  void Connect(std::uint32_t max_minor) {
    const auto read = wire_.Exchange(Hello(max_minor));
    ASSERT_EQ(read.size(), 1U);
    ASSERT_TRUE(read[0].response().server_hello().accepted());
  }

  // Runs on a session that is already open, so controllers take effect for requests that follow
  // the handshake. Requests sent before this call get the missing-subsystem replies.
  void Attach() {
    d().SetSceneController(&scene_);
    d().SetAudioController(&audio_);
    d().SetOutputController(&output_);
    d().SetPreviewController(&preview_);
    d().SetVirtualCameraController(&camera_);
    d().SetSafeIndicatorController(&indicator_);
    d().SetRemoteControlController(&remote_);
    // The engine's notifications, as the application installs them.
    scene_.on_change = [this](std::string_view slot) {
      if (slot == "SwitchScene") {
        wire_.Broadcast(d().MakeScenesChangedEvent(wire_.NextSequence()));
      }
      wire_.Broadcast(d().MakeSceneChangedEvent(wire_.NextSequence()));
    };
    // The event is built at the moment of the callback from what the controller holds then. A fake
    // therefore has to apply its change before it calls back, or the event would show the old
    // state.
    audio_.on_change = [this](std::string_view) {
      wire_.Broadcast(d().MakeAudioMixerChangedEvent(wire_.NextSequence()));
    };
    output_.on_change = [this](std::string_view) {
      wire_.Broadcast(d().MakeOutputsChangedEvent(wire_.NextSequence()));
    };
    camera_.on_change = [this](std::string_view) {
      wire_.Broadcast(d().MakeVirtualCameraChangedEvent(wire_.NextSequence()));
    };
    // The last callback installed: preview_ and remote_ get none, so the tests expect their
    // requests to be answered by a response alone.
    indicator_.on_change = [this](std::string_view) {
      wire_.Broadcast(d().MakeSafeIndicatorChangedEvent(wire_.NextSequence()));
    };
  }

  ControlDispatcher& d() { return wire_.dispatcher(); }

  Wire wire_;
  FakeSceneController scene_;
  FakeAudioController audio_;
  FakeOutputController output_;
  FakePreviewController preview_;
  FakeVirtualCameraController camera_;
  FakeSafeIndicatorController indicator_;
  FakeRemoteControlController remote_;
};

TEST_F(ControllersEndToEnd, RequestsBeforeTheControllersAreAttachedGetTheMissingSubsystemReply) {
  struct Case {
    const char* name;
    std::function<void(pb::Request&)> fill;
    const char* message;
  };
  // Scene requests have two wordings: get_scene reports a missing capture subsystem, list_scenes a
  // missing scene subsystem. The remote control case speaks of a control channel, not of a
  // subsystem.
  const std::vector<Case> cases = {
      {"scene item", [](pb::Request& r) { r.mutable_get_scene(); },
       "This engine has no capture subsystem"},
      {"scene", [](pb::Request& r) { r.mutable_list_scenes(); },
       "This engine has no scene subsystem"},
      {"audio", [](pb::Request& r) { r.mutable_get_audio_mixer(); },
       "This engine has no audio subsystem"},
      {"output", [](pb::Request& r) { r.mutable_get_outputs(); },
       "This engine has no output subsystem"},
      {"preview", [](pb::Request& r) { r.mutable_stop_preview(); },
       "This engine has no preview subsystem"},
      {"virtual camera", [](pb::Request& r) { r.mutable_get_virtual_camera(); },
       "This engine has no virtual camera subsystem"},
      {"safe indicator", [](pb::Request& r) { r.mutable_get_safe_indicator(); },
       "This engine has no safe indicator subsystem"},
      {"remote control", [](pb::Request& r) { r.mutable_get_remote_control(); },
       "This engine has no control channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the message id, so an answer tied to the wrong request would show
    // in its correlation id.
    pb::Envelope request = Request(c.name);
    c.fill(*request.mutable_request());
    const auto read = wire_.Exchange(request);
    ASSERT_EQ(read.size(), 1U);
    EXPECT_EQ(read[0].correlation_id(), c.name);
    EXPECT_EQ(read[0].response().error().code(), pb::ERROR_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(read[0].response().error().message(), c.message);
    EXPECT_FALSE(wire_.last_close_after()) << "the connection is kept";
  }
}

TEST_F(ControllersEndToEnd, SceneChangesArriveBeforeTheirResponses) {
  Attach();
  scene_.scenes = {SceneDescriptor{"s1", "Main", true, false, 0},
                   SceneDescriptor{"s2", "Other", false, false, 0}};
  scene_.active_scene_id = "s1";
  scene_.added_item.item_id = "i1";
  // An arbitrary number to be found again in the event, which shows that the event carries the
  // scene held by the controller.
  scene_.scene.scene_revision = 3;

  pb::Envelope add = Request("add");
  // Each mutable_ call returns the same sub-message, so repeating the chain fills in one item and
  // does not start another.
  add.mutable_request()->mutable_add_scene_item()->set_kind(pb::CAPTURE_SOURCE_KIND_TEST_PATTERN);
  add.mutable_request()->mutable_add_scene_item()->set_source_id("test-pattern:default");
  auto read = wire_.Exchange(add);
  EXPECT_EQ(EventsThenResponse(read, "add"),
            std::vector<pb::Event::KindCase>{pb::Event::kSceneChanged});
  EXPECT_EQ(read[0].event().scene_changed().scene().scene_revision(), 3U);
  EXPECT_EQ(read.back().response().add_scene_item().item().item_id(), "i1");

  pb::Envelope sw = Request("switch");
  sw.mutable_request()->mutable_switch_scene()->set_scene_id("s2");
  sw.mutable_request()->mutable_switch_scene()->set_transition(pb::SCENE_TRANSITION_CUT);
  read = wire_.Exchange(sw);
  EXPECT_EQ(EventsThenResponse(read, "switch"),
            (std::vector<pb::Event::KindCase>{pb::Event::kScenesChanged,
                                              pb::Event::kSceneChanged}));
  // The event already names s2, so the switch had been made when the notification was built.
  EXPECT_EQ(read[0].event().scenes_changed().active_scene_id(), "s2");
  // Both numbers come from the Wire's one counter, the list's first, so a client can order events
  // of different kinds by them.
  EXPECT_EQ(read[1].event().scene_changed().event_sequence(),
            read[0].event().scenes_changed().event_sequence() + 1);
  EXPECT_EQ(read.back().response().switch_scene().active_scene_id(), "s2");

  pb::Envelope refused = Request("refused");
  refused.mutable_request()->mutable_switch_scene()->set_scene_id("s9");
  // With this entry the fake refuses and its callback does not run, so the response stands alone.
  // render.scene_unknown becomes NOT_FOUND, and the message passes through as it is.
  scene_.errors = {{"SwitchScene", Error("render.scene_unknown", "No such scene")}};
  read = wire_.Exchange(refused);
  EXPECT_TRUE(EventsThenResponse(read, "refused").empty()) << "a refusal publishes nothing";
  EXPECT_EQ(read.back().response().error().code(), pb::ERROR_CODE_NOT_FOUND);
  EXPECT_EQ(read.back().response().error().message(), "No such scene");
}

TEST_F(ControllersEndToEnd, CaptureListingUsesTheMinorTheHandshakeNegotiated) {
  // The fixture's session has already settled on minor 19. The older client needs a Wire of its
  // own, and a fake of its own keeps the recorded calls apart.
  Wire legacy;
  FakeSceneController scene;
  legacy.dispatcher().SetSceneController(&scene);
  const auto hello = legacy.Exchange(Hello(15));
  // The checks below mean something only at minor 15, so the test stops if the handshake settled
  // on another one.
  ASSERT_EQ(hello.back().response().server_hello().negotiated().minor(), 15U);
  CaptureSourceDescriptor card;
  card.kind = CaptureSourceKind::kCaptureCard;
  card.source_id = "capture-card:k1";
  // The card has two identifiers. A client at minor 15 is shown the camera one, camera:k1, in
  // place of capture-card:k1.
  card.camera_source_id = "camera:k1";
  scene.sources = {card};
  pb::Envelope request = Request("list");
  request.mutable_request()->mutable_enumerate_capture_sources()->set_kind_filter(
      pb::CAPTURE_SOURCE_KIND_CAMERA);
  const auto read = legacy.Exchange(request);
  ASSERT_EQ(read.size(), 1U);
  // The client's camera filter does not reach the controller, which is asked with 0. The card it
  // returns is then presented as a camera, so the translation for older clients happens on the
  // dispatcher's side and a controller need not know the minor.
  EXPECT_EQ(scene.calls, std::vector<std::string>{"EnumerateCaptureSources(0, false)"});
  const auto& sources = read[0].response().enumerate_capture_sources().sources();
  ASSERT_EQ(sources.size(), 1);
  EXPECT_EQ(sources[0].kind(), pb::CAPTURE_SOURCE_KIND_CAMERA);
  EXPECT_EQ(sources[0].source_id(), "camera:k1");
}

TEST_F(ControllersEndToEnd, AudioChangesArriveBeforeTheirResponses) {
  Attach();
  audio_.added_track.track_id = "t1";
  // `revision` picks the mixer revision out of the response. It has to be a function because each
  // kind of request has a response message of its own.
  struct Case {
    const char* id;
    std::function<void(pb::Request&)> fill;
    std::function<std::uint64_t(const pb::Response&)> revision;
  };
  const std::vector<Case> cases = {
      {"add",
       [](pb::Request& r) {
         r.mutable_add_audio_track()->set_kind(pb::AUDIO_DEVICE_KIND_MICROPHONE);
         r.mutable_add_audio_track()->set_device_id("microphone:m1");
       },
       [](const pb::Response& r) { return r.add_audio_track().mixer().mixer_revision(); }},
      {"set", [](pb::Request& r) { r.mutable_set_audio_track()->set_track_id("t1"); },
       [](const pb::Response& r) { return r.set_audio_track().mixer().mixer_revision(); }},
      {"filters",
       [](pb::Request& r) {
         r.mutable_set_audio_track_filters()->set_track_id("t1");
         r.mutable_set_audio_track_filters()->add_filters()->set_kind(
             pb::AUDIO_FILTER_KIND_NOISE_GATE);
       },
       [](const pb::Response& r) { return r.set_audio_track_filters().mixer().mixer_revision(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    pb::Envelope request = Request(c.id);
    c.fill(*request.mutable_request());
    const auto read = wire_.Exchange(request);
    EXPECT_EQ(EventsThenResponse(read, c.id),
              std::vector<pb::Event::KindCase>{pb::Event::kAudioMixerChanged});
    ASSERT_EQ(read.size(), 2U);
    EXPECT_EQ(read.back().response().error().code(), pb::ERROR_CODE_OK);
    // The event is built during the change, while the response reads the mixer after it. Equal
    // revisions show that both describe the same state; a second change in between would set them
    // one apart.
    EXPECT_EQ(read[0].event().audio_mixer_changed().mixer().mixer_revision(),
              c.revision(read.back().response()));
  }
}

TEST_F(ControllersEndToEnd, ANaNGainNeverReachesTheMixer) {
  Attach();
  pb::Envelope set = Request("gain");
  set.mutable_request()->mutable_set_audio_track()->set_track_id("t1");
  // The value crosses the real encoding and decoding as NaN, so the replacement checked below is
  // made after the request was decoded.
  set.mutable_request()->mutable_set_audio_track()->set_gain_db(
      std::numeric_limits<float>::quiet_NaN());
  const auto read = wire_.Exchange(set);
  EXPECT_EQ(EventsThenResponse(read, "gain"),
            std::vector<pb::Event::KindCase>{pb::Event::kAudioMixerChanged});
  // The gain still counts as given. The mixer is told to go to -120 dB, which differs from a
  // request that leaves the gain alone.
  ASSERT_EQ(audio_.last_update.has_gain, 1);
  EXPECT_EQ(audio_.last_update.gain_db, -120.0F);
}

TEST_F(ControllersEndToEnd, OutputStartPublishesTheListAndHidesTheKey) {
  Attach();
  // What the fake will report as started. Kind 2 must become OUTPUT_KIND_RTMP in the reply, and
  // the destination is the server address without the key.
  output_.started.output_id = "o1";
  output_.started.kind = 2;
  output_.started.state = 1;
  output_.started.destination = "rtmp://ingest.example/live";
  pb::Envelope start = Request("stream");
  start.mutable_request()->mutable_start_stream()->set_server_url("rtmp://ingest.example/live");
  start.mutable_request()->mutable_start_stream()->set_stream_key("sk_live_end_to_end_0001");
  const auto read = wire_.Exchange(start);
  EXPECT_EQ(EventsThenResponse(read, "stream"),
            std::vector<pb::Event::KindCase>{pb::Event::kOutputsChanged});
  ASSERT_EQ(read[0].event().outputs_changed().outputs_size(), 1);
  EXPECT_EQ(read[0].event().outputs_changed().outputs(0).output_id(), "o1");
  EXPECT_EQ(read.back().response().start_stream().output().kind(), pb::OUTPUT_KIND_RTMP);
  // Protobuf's binary form keeps the bytes of a string as they are, so a plain search finds the
  // key in whichever field it might turn up. The event is searched as well as the response,
  // because it lists the same output.
  for (const pb::Envelope& envelope : read) {
    EXPECT_EQ(envelope.SerializeAsString().find("sk_live_end_to_end_0001"), std::string::npos);
  }
}

TEST_F(ControllersEndToEnd, PreviewRequestsAnswerThroughTheDispatcher) {
  Attach();
  preview_.session = PreviewSessionInfo{"p1", "preview.p1", "studio.p1", 1920, 1080, 60, 0, 1};
  pb::Envelope start = Request("preview");
  start.mutable_request()->mutable_start_preview();
  auto read = wire_.Exchange(start);
  // Starting a preview publishes nothing, so the response is found at index 0.
  ASSERT_EQ(read.size(), 1U);
  EXPECT_EQ(read[0].response().start_preview().shared_texture_name(), "preview.p1");
  pb::Envelope background = Request("bg");
  // The top byte is there to be dropped: 0xAB102030 keeps its low 24 bits and comes back as
  // 0x102030.
  background.mutable_request()->mutable_set_canvas_background()->set_rgb(0xAB102030U);
  read = wire_.Exchange(background);
  ASSERT_EQ(read.size(), 1U);
  EXPECT_EQ(read[0].response().set_canvas_background().rgb(), 0x102030U);
}

TEST_F(ControllersEndToEnd, VirtualCameraAndRemoteControlThroughTheDispatcher) {
  Attach();
  pb::Envelope start = Request("camera");
  start.mutable_request()->mutable_start_virtual_camera();
  auto read = wire_.Exchange(start);
  EXPECT_EQ(EventsThenResponse(read, "camera"),
            std::vector<pb::Event::KindCase>{pb::Event::kVirtualCameraChanged});
  // The event and the response must agree: both are built after the camera has started, so each
  // reports it as running.
  EXPECT_TRUE(read[0].event().virtual_camera_changed().state().running());
  EXPECT_TRUE(read.back().response().start_virtual_camera().state().running());

  pb::Envelope bad_port = Request("remote-80");
  // 80 lies below the lower limit of 1024. It is refused before the controller is asked, which the
  // empty call list confirms; a refusal by the controller would have left a call there.
  bad_port.mutable_request()->mutable_set_remote_control()->set_port(80);
  read = wire_.Exchange(bad_port);
  ASSERT_EQ(read.size(), 1U);
  EXPECT_EQ(read[0].response().error().message(), "Choose a port between 1024 and 65535");
  EXPECT_TRUE(remote_.calls.empty());

  pb::Envelope good_port = Request("remote-4455");
  good_port.mutable_request()->mutable_set_remote_control()->set_port(4455);
  good_port.mutable_request()->mutable_set_remote_control()->set_enabled(true);
  read = wire_.Exchange(good_port);
  ASSERT_EQ(read.size(), 1U);
  EXPECT_TRUE(read[0].response().set_remote_control().settings().enabled());
  // The request sets no password, so the one in the answer cannot be an echo of it.
  EXPECT_FALSE(read[0].response().set_remote_control().settings().password().empty());
}

TEST_F(ControllersEndToEnd, SafeIndicatorNeedsMinor19AndPublishesBeforeItsResponse) {
  Attach();
  // This same envelope is sent again to the older session below, so the different outcome cannot
  // come from the request.
  pb::Envelope set = Request("badge");
  set.mutable_request()->mutable_set_safe_indicator()->set_enabled(true);
  auto read = wire_.Exchange(set);
  EXPECT_EQ(EventsThenResponse(read, "badge"),
            std::vector<pb::Event::KindCase>{pb::Event::kSafeIndicatorChanged});
  EXPECT_TRUE(read[0].event().safe_indicator_changed().state().enabled());
  EXPECT_TRUE(read.back().response().set_safe_indicator().state().enabled());

  Wire older;
  FakeSafeIndicatorController indicator;
  // Attached although it must not be reached: without a controller the refusal might be about a
  // missing subsystem and not about the version.
  older.dispatcher().SetSafeIndicatorController(&indicator);
  ASSERT_EQ(older.Exchange(Hello(18)).back().response().server_hello().negotiated().minor(), 18U);
  read = older.Exchange(set);
  ASSERT_EQ(read.size(), 1U);
  EXPECT_EQ(read[0].response().error().code(), pb::ERROR_CODE_INVALID_ARGUMENT);
  EXPECT_EQ(read[0].response().error().message(), "Safe indicator requires protocol 1.19");
  // The protocol check comes before the controller, so an older client cannot change the indicator
  // and then be told that it may not.
  EXPECT_TRUE(indicator.calls.empty());
}

}  // namespace
}  // namespace quarnelo::ipc
