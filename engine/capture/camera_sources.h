// Cameras (kind "camera": the rest is the device's path, as the catalog lists it) and capture
// cards (kind "capture-card": a declaration of one native mode, camera_spec.h) over V4L2.
//
// Start opens the device (the opener seam; the system one opens the node O_RDWR | O_NONBLOCK
// and accepts only V4L2 character devices), settles the mode, maps 4 streaming buffers, makes
// three sets of textures and starts a reader thread ("video-input") that waits on the device and
// a stop eventfd, converts each filled buffer straight into a set of textures and leaves the
// newest as the pending picture; CurrentFrame swaps it in, so the render thread copies nothing. A camera
// keeps whatever mode the device is in and is shown as BGRA (YUV and RGB through libswscale with
// the mode's matrix and range, MJPEG and H.264 through libavcodec; RGB32 alpha becomes 255). A
// capture card is switched into exactly its declared mode and must report it back; a declared
// NV12 mode is passed on unconverted (R8 luma and R8G8 chroma planes, with the declared range).
//
// Buffers flagged as errors, and buffers too short for the mode, are requeued and skipped. A
// device that disappears (ENODEV, EIO, POLLERR) makes the source unhealthy with "The video-input
// device stopped delivering frames"; a buffer flagged as the last one with "The video-input
// stream ended"; both log warn "video_input_failed" once, and the last picture stays.
//
// Thread-safety: as CaptureSource. Stop wakes the reader at once (it never waits for a frame
// that may not come) and joins it.
#pragma once

#include <string>

#include "capture/sources.h"
#include "platform/video_device.h"

namespace quarnelo::capture {

// A camera source. Failure: "capture.bad_source_id" "That source is not a camera",
// "capture.camera_self_reference" (the engine's own virtual camera). `opener` null means the
// system's; it must outlive the source.
//
// Start fails with "capture.no_device"; "capture.camera_unavailable" "The video-input device could
// not be opened; another application may be using it" (errno of open; ENODEV for a node that is
// not a V4L2 capture device); "capture.camera_format" "The video-input device does not offer the
// selected format" (a pixel format this cannot convert) or "The selected video-input format could
// not be read back"; "capture.camera_size" "The video-input device reported an unusable frame
// size" (a side outside 16..4096, or odd for NV12 passed through); "capture.camera_texture" "The
// video-input texture could not be created"; "capture.camera_reader" "The video-input device
// could not be prepared for capture" (buffers or streaming refused, errno).
// A Start while the reader thread exists succeeds doing nothing.
[[nodiscard]] CaptureSourceResult CreateCameraSource(const std::string& source_id,
                                                     platform::VideoDeviceOpener* opener = nullptr);

// A capture-card source. Failure: "capture.bad_source_id" "That capture-card declaration is not
// valid". Start adds "capture.card_format_unavailable" "The selected capture-card format is no
// longer available" (no enumerated mode has exactly the declared FourCC, size and interval) and
// "capture.card_format" "The capture card refused the selected native format" (S_FMT or S_PARM
// refused, or the mode read back differs in size, FourCC or interval).
[[nodiscard]] CaptureSourceResult CreateCaptureCardSource(const std::string& source_id,
                                                          platform::VideoDeviceOpener* opener = nullptr);

}  // namespace quarnelo::capture
