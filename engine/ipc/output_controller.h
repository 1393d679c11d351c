// OutputController: the control channel's view of recordings, live streams, the replay buffer and
// the encoder catalog. The dispatcher, the event builders, the remote-control server and the
// engine's hotkeys call it; the engine application implements it on its output manager.
//
// Thread-safety: entered concurrently from the pipe reader threads, the remote-control threads
// and the hotkeys; implementations must be thread-safe.
//
// Records carry the schema's numbering of kinds, states, codecs and rate controls. Defaults (zero
// bitrate, rate control, size, rate) and every validation happen behind this interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "ipc/records.h"

namespace quarnelo::ipc {

class OutputController {
 public:
  virtual ~OutputController() = default;

  // The video encoders in catalog order. Failure: the media platform's Error.
  [[nodiscard]] virtual Result<std::vector<VideoEncoderDescriptor>> EnumerateEncoders() = 0;

  // True when at least one AAC audio encoder exists; cannot fail.
  virtual bool IsAudioEncoderAvailable() = 0;

  // Starts an output. Success: the new output. Failure: its Error; no output is left behind.
  [[nodiscard]] virtual Result<OutputInfo> StartRecording(const std::string& file_name,
                                                          const EncoderSettings& settings) = 0;
  [[nodiscard]] virtual Result<OutputInfo> StartStream(const std::string& server_url,
                                                       const std::string& stream_key,
                                                       const EncoderSettings& settings) = 0;

  // Probes the ingest's upload rate. Failure: its Error.
  [[nodiscard]] virtual Result<UploadMeasurement> MeasureUpload(const std::string& server_url,
                                                                const std::string& stream_key) = 0;

  [[nodiscard]] virtual Result<OutputInfo> StartReplayBuffer(std::uint32_t seconds,
                                                             const EncoderSettings& settings) = 0;

  // Saves the replay buffer (empty id: the first one). Success: the saved file's bare name.
  [[nodiscard]] virtual Result<std::string> SaveReplay(const std::string& output_id) = 0;

  // True when an output with exactly that id existed and was stopped; cannot fail.
  virtual bool StopOutput(const std::string& output_id) = 0;

  // Every current output, in the order they were started; cannot fail.
  virtual std::vector<OutputInfo> GetOutputs() = 0;
};

}  // namespace quarnelo::ipc
