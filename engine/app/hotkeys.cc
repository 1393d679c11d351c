/*
 * Turns start and stop shortcuts into output controller calls; both stops share one search and
 * differ only in the kind number.
 */
#include "app/hotkeys.h"

#include <cstdint>
#include <vector>

namespace quarnelo {
namespace {

// Interface numbering of output kinds and states.
constexpr std::uint32_t kKindRecording = 1;
constexpr std::uint32_t kKindRtmp = 2;
constexpr std::uint32_t kStateStopped = 5;
constexpr std::uint32_t kStateFailed = 6;

bool StopFirstOfKind(ipc::OutputController* outputs, std::uint32_t kind) {
  if (outputs == nullptr) return false;
  const std::vector<ipc::OutputInfo> listed = outputs->GetOutputs();
  // Both pointers refer into `listed`, which outlives the stop call. With matching outputs in
  // states 6, 3, 3, the first is remembered as failed, the second becomes `live` and ends the
  // loop, and the second is stopped.
  const ipc::OutputInfo* live = nullptr;
  const ipc::OutputInfo* failed = nullptr;
  for (const ipc::OutputInfo& output : listed) {
    if (output.kind != kind || output.state == kStateStopped) continue;
    if (output.state != kStateFailed) {
      live = &output;
      break;
    }
    if (failed == nullptr) failed = &output;
  }
  const ipc::OutputInfo* chosen = live != nullptr ? live : failed;
  return chosen != nullptr && outputs->StopOutput(chosen->output_id);
}

}  // namespace

bool StartRecordingHotkey(ipc::OutputController* outputs) {
  if (outputs == nullptr) return false;
  return outputs->StartRecording("", ipc::EncoderSettings{}).ok();
}

bool StopRecordingHotkey(ipc::OutputController* outputs) {
  return StopFirstOfKind(outputs, kKindRecording);
}

bool StopStreamingHotkey(ipc::OutputController* outputs) {
  return StopFirstOfKind(outputs, kKindRtmp);
}

}  // namespace quarnelo
