// Factories of the sources that need no device, file watcher or network: the test pattern,
// solid colours, still images and text. Each returns a new source that has not been started
// (see capture_source.h), or an Error and nothing.
//
// Thread-safety: the factories keep no shared state; the render thread calls them. An image is
// decoded during CreateImageSource (the scenes' images are made apart, by capture/image_maker.h,
// and shown by CreateMadeImageSource); a text is laid out and drawn in each Start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "capture/capture_source.h"
#include "core/error.h"

namespace quarnelo::capture {

using CaptureSourceResult = Result<std::unique_ptr<CaptureSource>>;

// The test pattern at the canvas size (0 for a side means 1920 or 1080). Always a source. Start
// fails with "capture.no_device" or "capture.pattern_texture" (ENOMEM, EINVAL); each
// CurrentFrame after Start draws the next frame (TestPatternPixel) into the same texture.
[[nodiscard]] CaptureSourceResult CreateTestPatternSource(std::uint32_t width, std::uint32_t height);

// A solid colour (colour.h) shown at the canvas size (0 for a side means 1920 or 1080) from a
// 2 x 2 texture, opaque when its alpha is 255, else premultiplied. Failure: "capture.bad_colour"
// "A colour must be six or eight hexadecimal digits, like 1e90ff".
[[nodiscard]] CaptureSourceResult CreateColourSource(std::string_view colour, std::uint32_t canvas_width,
                                                     std::uint32_t canvas_height);

// The first picture of an image file, premultiplied (image_decoder.h). Failure:
// "capture.no_image_path" "An image source needs a file" for an empty path, else the decoder's
// error. The pixels stay in memory until Start uploads them and are released then, so a source
// can be started once: a Start after Stop fails with "capture.static_texture" (EINVAL).
[[nodiscard]] CaptureSourceResult CreateImageSource(const std::string& path);

// The picture an image maker made of the file at `path` (the label of the source's log record):
// a source whose every frame shows `picture`, premultiplied, at its own size. Start only takes the
// texture, so a source can be started once, as an image source. Failure: "capture.static_texture"
// (EINVAL) for a null picture.
[[nodiscard]] CaptureSourceResult CreateMadeImageSource(const std::string& path,
                                                        std::unique_ptr<const platform::Texture> picture);

// Text drawn from a text source's settings (text_spec.h). Failure: "capture.bad_text" "A text source
// needs some words, and a size between 8 and 512". Start fails only with "capture.no_device",
// "capture.text_font" or "thread.start": it hands the drawing (text_raster.h) and the making of
// the texture to a thread of its own, and CurrentFrame shows nothing until that thread has handed
// the texture over (CurrentFrame then only takes it). A drawing or texture that fails
// ("capture.text_texture" with errno) becomes LastError and clears IsHealthy. Stop does not wait
// for the drawing thread: the drawing gives up between two lines or before the texture is made,
// and the destructor (or a Start after Stop) joins it.
[[nodiscard]] CaptureSourceResult CreateTextSource(std::string_view spec);

// A web page (browser_spec.h) drawn by the headless Chromium at /usr/lib/chromium/chromium, whose
// profile lives in `profile_folder` (shared by every browser source of that folder; not empty).
// Failure: "capture.bad_browser" "A browser source needs an http or https address";
// "capture.no_webview2" "No Chromium browser is installed, so browser sources cannot run" (no
// thread or process exists then). Start waits about a second for the page; a failure recorded by
// then is "capture.browser_start" with its text, a page still loading is no failure. Stop does not
// wait for the page's thread (the last source of a profile ends the browser, which may take its
// two-second exit grace): the destructor joins it.
[[nodiscard]] CaptureSourceResult CreateBrowserSource(std::string_view spec, const std::string& profile_folder);

// The NDI sender named by an "ndi:<sender name>" identifier, through the optional NDI runtime
// (ndi_runtime.h); its sound goes to the source audio buffer registered under `item_id`. Failure:
// "capture.bad_ndi_id" "That identifier does not name an NDI source" (also for a name holding
// NUL); "capture.bad_item_id" "An NDI source needs a scene item identifier". Start fails with
// "capture.no_device", "capture.ndi_runtime" (the runtime's status text) or
// "capture.ndi_receiver" "The NDI receiver could not be created".
[[nodiscard]] CaptureSourceResult CreateNdiSource(std::string_view source_id, std::string_view item_id);

}  // namespace quarnelo::capture
