// What the engine and the camera media source share besides the pixels: the frame texture's name,
// the access both ask for, the class identifier's text, and the registry keys of the registration.
// This header is plain data so the engine can include it without linking the library.
//
// The frame channel: the engine creates the named BGRA texture of its canvas size, released with
// key 0; for each frame it acquires key 0 without waiting, copies and releases key 1; the reader
// acquires key 1 waiting at most 100 ms, copies and releases key 0.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quarnelo::virtual_camera {

inline constexpr char kSharedFrameTextureName[] = "Global\\ZorviQuarnelo.VirtualCamera.Frame";
inline constexpr unsigned kSharedFrameAccess = 0x80000001;  // read and write
inline constexpr char kMediaSourceClsidText[] = "{D6A8D1C7-3F76-4D07-9EA7-12C6979F83D1}";
inline constexpr char kMediaSourceClassKey[] =
    "HKLM/Software/Classes/CLSID/{D6A8D1C7-3F76-4D07-9EA7-12C6979F83D1}";
inline constexpr char kMediaSourceServerKey[] =
    "HKLM/Software/Classes/CLSID/{D6A8D1C7-3F76-4D07-9EA7-12C6979F83D1}/InprocServer32";
inline constexpr unsigned kSharedFrameReadTimeoutMs = 100;

// The name both sides use: the one above followed by "." and the effective user id in decimal
// ("Global\ZorviQuarnelo.VirtualCamera.Frame.1000"), unless QUARNELO_TEST_CAMERA_FRAME_NAME names
// another. Shared memory names are machine-wide: with the user in the name, the engines of two
// users never contend for one object, and each side opens only an object of its own user
// (platform/shared_memory.h). Test programs run side by side on one machine; each sets a name of
// its own so they never meet.
inline std::string SharedFrameTextureName() {
  const char* name = std::getenv("QUARNELO_TEST_CAMERA_FRAME_NAME");
  if (name != nullptr && *name != '\0') return std::string(name);
  return std::string(kSharedFrameTextureName) + "." + std::to_string(::geteuid());
}

}  // namespace quarnelo::virtual_camera
