// Remote-control text messages: the session handler on a connection without a session, and, when
// the text is a JSON object, its request run against recording fakes. Every reply must be JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../tests/support/fake_controllers.h"
#include "core/bounded_json.h"
#include "fuzz_support.h"
#include "remote/remote_control.h"

namespace {

struct Rig {
  Rig() {
    scene.scenes = {{"s1", "Intro", true, false, 1}, {"s2", "Main", false, false, 0}};
    scene.active_scene_id = "s1";
    scene.scene.items.resize(2);
    scene.scene.items[0].item_id = "item-a";
    scene.scene.items[1].item_id = "item-b";
    audio.mixer.tracks.resize(1);
    audio.mixer.tracks[0].track_id = "t1";
    audio.mixer.tracks[0].display_name = "Mic";
    control.SetControllers(&scene, &audio, &output, nullptr);
  }
  quarnelo::testing::FakeSceneController scene;
  quarnelo::testing::FakeAudioController audio;
  quarnelo::testing::FakeOutputController output;
  quarnelo::remote::RemoteControl control;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  static Rig rig;
  quarnelo::ipc::OutputInfo replay;
  replay.output_id = "o1";
  replay.kind = 3;
  replay.state = 2;
  rig.output.outputs = {replay};
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!rig.control.HandleMessage(1, text).empty()) quarnelo::fuzz::Fail();  // no session: silent
  // The harness reads the message as the service does: bounded, in place, never copied.
  const std::optional<json> message = quarnelo::ParseBoundedJson(text);
  if (!message || !message->is_object()) return 0;
  const json* d = message->contains("d") ? &message->at("d") : nullptr;
  const std::string type = d != nullptr && d->is_object() && d->contains("requestType") &&
                                   d->at("requestType").is_string()
                               ? d->at("requestType").get<std::string>()
                               : std::string();
  std::uint16_t code = 100;
  std::string comment;
  static const json kNone;
  const json& request_data =
      d != nullptr && d->is_object() && d->contains("requestData") ? d->at("requestData") : kNone;
  const json response = rig.control.HandleRequest(type, request_data, code, comment);
  const std::string reply = quarnelo::remote::DumpJson(
      quarnelo::remote::MakeRequestResponse(type, "id", code, comment, response));
  if (json::parse(reply, nullptr, false).is_discarded()) quarnelo::fuzz::Fail();
  if ((code == 100) != comment.empty()) quarnelo::fuzz::Fail();
  rig.scene.calls.clear();
  rig.audio.calls.clear();
  rig.output.calls.clear();
  return 0;
}
