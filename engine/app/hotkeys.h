// The engine actions that remote clients trigger by name ("OBSBasic.StartRecording",
// "OBSBasic.StopRecording", "OBSBasic.StopStreaming"), as functions over the output interface.
// The answer is what the remote client is told.
//
// Stops pick the first live output of their kind (neither stopped nor failed) in list order; only
// when none is live do they take the first one that is not stopped (a failed one), so a failed
// output listed first never answers for a recording that keeps running.
//
// Thread-safety: as thread-safe as `outputs` (entered from the remote-control connection threads).
#pragma once

#include "ipc/output_controller.h"

namespace quarnelo {

// Starts a recording with the output side's defaults (no file name, every setting 0 or empty).
// False when `outputs` is null or the start failed.
[[nodiscard]] bool StartRecordingHotkey(ipc::OutputController* outputs);

// Stops the chosen recording (see above); its stop result. False when `outputs` is null or no
// recording is left to stop.
[[nodiscard]] bool StopRecordingHotkey(ipc::OutputController* outputs);

// The same for live streams (RTMP outputs).
[[nodiscard]] bool StopStreamingHotkey(ipc::OutputController* outputs);

}  // namespace quarnelo
