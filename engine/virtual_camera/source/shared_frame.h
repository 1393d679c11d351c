// What the engine and the camera media source share besides the pixels: the frame texture's name,
// the access both ask for, the class identifier's text, and the registry keys of the registration.
// This header is plain data so the engine can include it without linking the library.
//
// The frame channel: the engine creates the named BGRA texture of its canvas size, released with
// key 0; for each frame it acquires key 0 without waiting, copies and releases key 1; the reader
// acquires key 1 waiting at most 100 ms, copies and releases key 0.
#pragma once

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

// The frame texture's name is new at every start: the text above, ".", the effective user id,
// "." and 32 hexadecimal digits from the system random generator
// ("Global\ZorviQuarnelo.VirtualCamera.Frame.1000.9f86d081884c7d659a2feaa0c55ad015"). Shared
// memory names are machine-wide and their folder is open to everybody: a name anybody can compute
// could be taken first by another user, and only that user or root could free it again. The
// engine publishes the name as the field below of its camera record, in the session's camera list
// that only the camera's user can write, and the library reads it from there
// (source/camera_record.h).
inline constexpr char kCameraListSubfolder[] = "ZorviQuarnelo/virtual-cameras";
inline constexpr char kCameraRecordFrameField[] = "frame";
// The shared memory objects of frame textures (names without the leading "/") begin with this.
inline constexpr char kSharedFrameObjectPrefix[] = "ZorviQuarnelo.VirtualCamera.Frame.";

// Test programs run side by side on one machine: each sets QUARNELO_TEST_CAMERA_FRAME_NAME to a
// name of its own, which both sides then use as it is, the engine choosing no other and the
// library reading no record. Empty when it is unset or empty.
inline std::string FixedSharedFrameTextureName() {
  const char* name = std::getenv("QUARNELO_TEST_CAMERA_FRAME_NAME");
  return name != nullptr ? std::string(name) : std::string();
}

}  // namespace quarnelo::virtual_camera
