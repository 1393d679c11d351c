// EngineOutputController: the control channel's output interface on the output manager, and the
// conversions between the engine's output records and the interface's. The interface and the wire
// number kinds and states one higher than the engine (0 stays "unspecified"); the conversions
// shift them.
//
// Thread-safety: entered concurrently by the pipe reader threads, the remote-control threads and
// the hotkeys; the controller has no state of its own and relies on the manager's and the mixer's
// locks. The manager and the mixer must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "ipc/output_controller.h"
#include "ipc/records.h"
#include "output/output_records.h"

namespace quarnelo {

namespace audio {
class AudioMixer;
}
namespace output {
class OutputManager;
}

// The interface's record of an engine snapshot: kind 0/1/2 become 1/2/3 (any other 1), state
// 0..5 become 1..6 (any other 0), codec 2 stays 2 and anything else is 1, rate control 2 stays 2
// and anything else is 1; everything else copied.
[[nodiscard]] ipc::OutputInfo ToControlOutputInfo(const output::OutputSnapshot& snapshot);

// The engine's settings of a request: codec 2 stays 2 and anything else is 1, rate control 1 and
// 2 kept and anything else 0; zeros stay zero for the manager's defaults.
[[nodiscard]] output::EncoderSettings ToEngineEncoderSettings(const ipc::EncoderSettings& settings);

class EngineOutputController : public ipc::OutputController {
 public:
  // `mixer` may be null: recordings then carry no extra tracks.
  EngineOutputController(output::OutputManager* manager, audio::AudioMixer* mixer)
      : manager_(manager), mixer_(mixer) {}

  Result<std::vector<ipc::VideoEncoderDescriptor>> EnumerateEncoders() override;
  bool IsAudioEncoderAvailable() override;
  // Records the program plus every mixer track marked to be recorded separately.
  Result<ipc::OutputInfo> StartRecording(const std::string& file_name,
                                         const ipc::EncoderSettings& settings) override;
  Result<ipc::OutputInfo> StartStream(const std::string& server_url, const std::string& stream_key,
                                      const ipc::EncoderSettings& settings) override;
  Result<ipc::UploadMeasurement> MeasureUpload(const std::string& server_url,
                                               const std::string& stream_key) override;
  Result<ipc::OutputInfo> StartReplayBuffer(std::uint32_t seconds,
                                            const ipc::EncoderSettings& settings) override;
  Result<std::string> SaveReplay(const std::string& output_id) override;
  bool StopOutput(const std::string& output_id) override;
  std::vector<ipc::OutputInfo> GetOutputs() override;

 private:
  output::OutputManager* manager_;
  audio::AudioMixer* mixer_;
};

}  // namespace quarnelo
