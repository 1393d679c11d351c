// The virtual camera runtime: the engine's connection to the camera stack. It tells whether the
// machine can host a virtual camera, publishes the named frame texture the camera media source
// reads (virtual_camera/source/shared_frame.h), registers the camera for the user's session,
// copies every program frame into the texture, and removes the camera again.
//
// On this system the camera stack is a session camera list: the folder
// $XDG_RUNTIME_DIR/ZorviQuarnelo/virtual-cameras (0700) holds one record per registered camera,
// "<class identifier text>.json" (0600; name, class identifier, lifetime, access, pid, process
// start time and "frame", the frame texture's name), written atomically by the camera thread when
// the camera starts and unlinked when it stops. The frame texture's name is new at every start
// (source/shared_frame.h), so nobody can take it beforehand; the record is where the camera's
// library finds it. A record whose creator is gone (a crash) is removed and the step retried
// once; a record whose creator lives refuses the start. This user's frame textures whose creator
// is gone (tmpfs outlives a crash) are removed by the camera thread once the start has answered:
// /dev/shm is everybody's, and a walk past what others make there takes as long as they like, so
// it never holds up a start; a stop ends it.
//
// Start, in order: the frame texture ("virtual_camera.surface_args" without a device or size;
// "virtual_camera.surface_publish" when no name could be taken: four random names are tried, and
// the fixed test name once more after a dead engine's object under it was removed; the errno is
// EEXIST when the last was held by this user, or EPERM with a message naming the object and the
// cause when it was held by another user or open to others, whatever its mode;
// "virtual_camera.surface_create" when it cannot be sized or mapped), the stop event
// ("virtual_camera.stop_event"), the camera thread ("thread.start"), which reports
// "virtual_camera.unsupported" without a session folder (CameraListFolder is empty; the message
// goes on ": <why and the fix>" and is logged as "start_refused"), or
// "virtual_camera.start" when the session folder itself, the camera list's folders or a folder on
// the way to them could be changed by another user (EPERM; platform/folder_rule.h: the message
// names the folder, its owner, group and mode and the fix, which for a folder the user cannot fix
// is "set XDG_RUNTIME_DIR to a folder of your own", and is logged as "start_refused" with the
// folder) or when a folder or the record cannot be made. A failed start leaves nothing behind.
// Stop removes the record (a failure is logged warn "remove_failed" with "hresult" = errno), joins
// the thread and removes the texture; it always leaves the runtime stopped.
//
// SubmitFrame never waits: the keyed mutex is tried with key 0 and no wait; a busy slot drops the
// frame; a slot whose reader died holding it is released with key 0 at once (the frame is
// dropped) so the camera does not freeze; rows are copied, nothing is allocated.
//
// Thread-safety: Start, Stop and SubmitFrame may come from any threads; one mutex guards surface,
// stop event and thread (Start holds it while the camera thread starts; Stop releases it while
// joining). Probe takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"

namespace quarnelo::platform {
class RenderDevice;
class Texture;
}  // namespace quarnelo::platform

namespace quarnelo::virtual_camera {

struct ProbeResult {
  bool supported = false;          // a user session offers a camera list
  bool source_registered = false;  // the media source library is registered and present
  // Why not, for the start's refusal to say after its first sentence: what is wrong and the fix.
  // Empty when supported, or when nothing is registered at all (the refusal says that itself).
  std::string why_unsupported;
  std::string why_not_registered;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  [[nodiscard]] virtual ProbeResult Probe() = 0;
  // Success: the camera is listed and the texture published; a second Start while started
  // succeeds and changes nothing. Failure: one of the errors above; nothing is held.
  [[nodiscard]] virtual Status Start(platform::RenderDevice* device, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t frames_per_second) = 0;
  virtual void Stop() = 0;
  // `frame` must have the started size; any other frame is dropped.
  virtual void SubmitFrame(const platform::Texture* frame) = 0;
};

// The session's runtime. The session folder ($XDG_RUNTIME_DIR) and the registry root
// (QUARNELO_REGISTRY_ROOT) are read when Probe and Start run. Probe logs what it finds missing,
// warn "unsupported" (the start's refusal as its message) without a session folder and warn
// "registration_refused" (the reason) for a registration that cannot be used, and returns the
// same reasons.
[[nodiscard]] std::unique_ptr<Runtime> CreateRuntime();

// The folder of the session's camera list, or empty without a session folder ($XDG_RUNTIME_DIR
// unset, relative, or not naming a folder): Probe's `supported`. Whose the folder is and who else
// can change it is not judged here but by Start, which accepts it, the two folders below it and
// every folder on the way only when nobody but this user can change them (platform/folder_rule.h,
// so a group may write them only when it is the user's own), and otherwise refuses by name
// ("virtual_camera.start" with EPERM), so the user learns which folder and what to do.
[[nodiscard]] std::string CameraListFolder();

}  // namespace quarnelo::virtual_camera
