// The fixture of the scene and preview tests over the control channel of a real engine: an
// engine on the test's workspace, handshaken clients, request helpers, and the state a client
// can see without the identifiers a restart makes anew.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <optional>
#include <string>
#include <vector>

#include "app/runtime_descriptor.h"
#include "app/scene_collections_startup.h"
#include "engine_fixture.h"
#include "support/test_client.h"
#include "support/texture_reader.h"

namespace quarnelo::test {

class SceneChannelTest : public EngineFixture {
 protected:
  // The engine ends before its folders are removed: otherwise it, or a browser it started, writes
  // into them again afterwards and leaves them behind.
  void TearDown() override {
    engine_.reset();
    EngineFixture::TearDown();
  }
  void StartEngine(const std::string& tag = "engine") {
    engine_.emplace(LaunchOnWorkspace({}, tag));
    ASSERT_TRUE(WaitForDescriptor(*engine_));
    Result<RuntimeDescriptor> descriptor = ReadRuntimeDescriptor(DescriptorPath().string());
    ASSERT_TRUE(descriptor.ok()) << descriptor.error().code;
    descriptor_ = std::move(descriptor).value();
  }
  TestClient Connected() {
    Result<TestClient> client = TestClient::Connect(descriptor_.pipe_name);
    EXPECT_TRUE(client.ok()) << client.error().message;
    HelloOptions hello;
    hello.workspace_id = workspace_id_;
    hello.session_token = token_;
    Result<control::Response> reply = client->Handshake(hello);
    EXPECT_TRUE(reply.ok() && reply->server_hello().accepted());
    return std::move(client).value();
  }
  // A request that must succeed.
  static control::Response Ok(TestClient& client, const control::Request& request,
                              std::chrono::milliseconds wait = 10s) {
    Result<control::Response> reply = client.Call(request, wait);
    EXPECT_TRUE(reply.ok()) << reply.error().code;
    if (!reply.ok()) return {};
    EXPECT_EQ(reply->error().code(), control::ERROR_CODE_OK) << reply->error().message();
    return *reply;
  }
  static control::Error Refused(TestClient& client, const control::Request& request,
                                std::chrono::milliseconds wait = 10s) {
    Result<control::Response> reply = client.Call(request, wait);
    EXPECT_TRUE(reply.ok() && reply->error().code() != control::ERROR_CODE_OK);
    return reply.ok() ? reply->error() : control::Error();
  }
  // A sanitizer build's engine checks for leaks on its way out, which on a busy machine can take
  // longer than the default wait.
  int StopEngine(std::chrono::seconds wait = 20s) {
    EXPECT_TRUE(engine_->Signal(SIGINT));
    return engine_->Wait(wait).value_or(-1);
  }
  // Takes whatever the engine has sent (heartbeats, events) without looking at it: a client that
  // stops reading while it waits for something else is disconnected once its queue fills.
  static void Discard(TestClient& client) {
    while (client.Receive(0ms).ok()) {
    }
  }
  // ReadSharedTexture while the client goes on taking what the engine sends: the reader is
  // another process, which a loaded machine can keep for many seconds.
  static TextureReading ReadPreview(TestClient& client, const std::string& name,
                                    const std::vector<TexturePoint>& points, std::uint64_t min_frame,
                                    std::uint32_t timeout_ms) {
    std::future<TextureReading> reading = std::async(std::launch::async, [&] {
      return ReadSharedTexture(name, points, min_frame, timeout_ms);
    });
    while (reading.wait_for(0s) != std::future_status::ready) (void)client.Receive(20ms);
    return reading.get();
  }
  std::optional<std::string> StoredLibrary() {
    EngineDatabase database;
    if (database.Open(Root() / "data" / "quarnelo.db").failed()) return std::nullopt;
    auto value = ReadMetadataValue(database, "scene_collections");
    return value.ok() ? *value : std::nullopt;
  }

  std::optional<shell::EngineProcess> engine_;
  RuntimeDescriptor descriptor_;
};

inline control::Request AddItem(control::CaptureSourceKind kind, const std::string& source_id) {
  control::Request request;
  request.mutable_add_scene_item()->set_kind(kind);
  request.mutable_add_scene_item()->set_source_id(source_id);
  return request;
}
inline control::Request Switch(const std::string& scene_id, control::SceneTransition transition,
                        std::uint32_t duration_ms = 0) {
  control::Request request;
  request.mutable_switch_scene()->set_scene_id(scene_id);
  request.mutable_switch_scene()->set_transition(transition);
  request.mutable_switch_scene()->set_duration_ms(duration_ms);
  return request;
}
inline control::Request Simple(void (*fill)(control::Request&)) {
  control::Request request;
  fill(request);
  return request;
}
inline const control::Request kListScenes = Simple([](control::Request& r) { r.mutable_list_scenes(); });
inline const control::Request kGetScene = Simple([](control::Request& r) { r.mutable_get_scene(); });

// Encodes `rgba` (width x height pixels, R G B A bytes) into the PNG file `png` with the ffmpeg
// program, as a user's image would be made; false when the program failed.
inline bool EncodePng(const fs::path& png, const std::string& rgba, int width, int height) {
  const fs::path raw = fs::path(png).replace_extension(".rgba");
  std::ofstream(raw, std::ios::binary) << rgba;
  const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgba -s " +
                              std::to_string(width) + "x" + std::to_string(height) + " -i '" +
                              raw.string() + "' '" + png.string() + "' 2>&1";
  return std::system(command.c_str()) == 0;
}

// Where in the history an envelope matching `kind` of event, or the response to `id`, is.
inline int IndexOfEvent(const TestClient& client, control::Event::KindCase kind, std::size_t from = 0) {
  const auto& history = client.history();
  for (std::size_t i = from; i < history.size(); ++i) {
    if (history[i].has_event() && history[i].event().kind_case() == kind) return static_cast<int>(i);
  }
  return -1;
}
inline int IndexOfResponse(const TestClient& client, const std::string& id) {
  const auto& history = client.history();
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (history[i].has_response() && history[i].correlation_id() == id) return static_cast<int>(i);
  }
  return -1;
}

// The state a client can see, without the identifiers a restart makes anew and the counters
// that only say something changed.
inline std::string VisibleState(TestClient& client) {
  control::Request list;
  list.mutable_list_scenes();
  control::Request get;
  get.mutable_get_scene();
  Result<control::Response> scenes = client.Call(list, 30s);
  Result<control::Response> scene = client.Call(get, 30s);
  if (scenes.failed() || scene.failed()) return "<no answer>";
  control::ListScenesResponse listed = scenes->list_scenes();
  for (control::SceneDescriptor& descriptor : *listed.mutable_scenes()) descriptor.clear_scene_id();
  listed.clear_active_scene_id();
  listed.set_preview_scene_id(listed.preview_scene_id().empty() ? "" : "set");
  control::SceneState state = scene->get_scene().scene();
  state.clear_scene_revision();
  for (control::SceneItem& item : *state.mutable_items()) {
    item.clear_item_id();
    item.clear_capturing();
    item.clear_last_error();
    item.clear_source_width();
    item.clear_source_height();
    item.clear_frames_captured();
    for (auto& filter : *item.mutable_filters()) filter.clear_filter_id();
    const int members = item.group_member_ids_size();
    item.clear_group_member_ids();
    if (members > 0) item.add_group_member_ids(std::to_string(members));
  }
  return listed.DebugString() + state.DebugString();
}

}  // namespace quarnelo::test
