// A stand-in for the NDI 6 runtime, built as libndi.so.6 for tests: exports the entry points the
// engine resolves (one variant lacks one, another fails to initialise) and plays a script read
// from the JSON file named by QUARNELO_FAKE_NDI_SCRIPT when a finder or receiver is made:
//   {"senders": ["name", ...],
//    "frames": [{"type": "video", "fourcc": "UYVY", "xres": 4, "yres": 2, "stride": 8,
//                "data": [bytes...] | "fill": byte, "null": true},
//               {"type": "audio", "rate": 44100, "channels": 1, "samples": 441, "stride": 1764,
//                "value": 0.5, "null": true},
//               {"type": "error"}, {"type": "pause", "ms": 2500}, ...]}
// Each capture call plays the next entry; after the last it waits out the time-out with nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/ndi_sdk.h"

namespace {

using nlohmann::json;
namespace ndi = quarnelo::capture::ndi;

// Raised by each successful create and lowered by each destroy of a non-null instance, so a test
// can tell whether everything made was released. Atomic because these calls may come from
// different threads.
std::atomic<int> live_finders{0};
std::atomic<int> live_receivers{0};

// Read anew for each finder and receiver, so a test can change the script between them. With the
// last argument false, parse returns a discarded value instead of throwing; that is no object, so
// a missing or malformed file acts as an empty script.
json ReadScript() {
  const char* path = std::getenv("QUARNELO_FAKE_NDI_SCRIPT");
  if (path == nullptr) return json::object();
  std::ifstream file(path);
  json script = json::parse(file, nullptr, false);
  return script.is_object() ? script : json::object();
}

// The sources hold pointers into the strings of names, so names must not change once sources is
// filled, and both live until the finder is destroyed.
struct Finder {
  std::vector<std::string> names;
  std::vector<ndi::Source> sources;
};

// The mutex guards the position in the script, next and paused_ms, so calls from several threads
// each take their own entry.
struct Receiver {
  std::mutex mutex;
  json frames;
  std::size_t next = 0;
  int paused_ms = 0;  // of the current pause entry
};

std::uint32_t FourCCOf(const std::string& text) {
  return text.size() == 4 ? ndi::FourCC(text[0], text[1], text[2], text[3]) : 0;
}

}  // namespace

extern "C" {

int fake_ndi_live_finders() { return live_finders.load(); }
int fake_ndi_live_receivers() { return live_receivers.load(); }

bool NDIlib_initialize() {
#ifdef FAKE_NDI_INIT_FALSE
  return false;
#else
  return true;
#endif
}

void NDIlib_destroy() {}

void* NDIlib_find_create_v2(const ndi::FindCreate*) {
  auto* finder = new Finder;
  const json script = ReadScript();
  for (const json& name : script.value("senders", json::array())) {
    // An entry that is not text becomes an empty name, since get would throw out of a C function.
    finder->names.push_back(name.is_string() ? name.get<std::string>() : std::string());
  }
  // A second loop, because growing names can move its strings and would leave earlier pointers
  // dangling.
  for (const std::string& name : finder->names) finder->sources.push_back({name.c_str(), nullptr});
  ++live_finders;
  return finder;
}

void NDIlib_find_destroy(void* finder) {
  if (finder == nullptr) return;
  delete static_cast<Finder*>(finder);
  --live_finders;
}

// Returns at once: the senders are fixed when the finder is made, so no change can ever arrive.
bool NDIlib_find_wait_for_sources(void*, std::uint32_t) { return false; }

const ndi::Source* NDIlib_find_get_current_sources(void* instance, std::uint32_t* count) {
  auto* finder = static_cast<Finder*>(instance);
  *count = static_cast<std::uint32_t>(finder->sources.size());
  return finder->sources.empty() ? nullptr : finder->sources.data();
}

void* NDIlib_recv_create_v3(const ndi::RecvCreateV3* settings) {
  if (settings == nullptr || settings->source_to_connect_to.ndi_name == nullptr) return nullptr;
  const json script = ReadScript();
  // Lets a script make the creation fail; the live count is not raised, as there is nothing to
  // destroy.
  if (script.value("refuse_receiver", false)) return nullptr;
  auto* receiver = new Receiver;
  receiver->frames = script.value("frames", json::array());
  ++live_receivers;
  return receiver;
}

void NDIlib_recv_destroy(void* receiver) {
  if (receiver == nullptr) return;
  delete static_cast<Receiver*>(receiver);
  --live_receivers;
}

// Picks the entry under the lock, then fills the frame or sleeps after releasing it, so a waiting
// call does not block another. An entry is used up even if the caller passed no pointer for its
// kind; the call then waits out the time-out.
int NDIlib_recv_capture_v2(void* instance, ndi::VideoFrameV2* video, ndi::AudioFrameV2* audio, ndi::MetadataFrame*,
                           std::uint32_t timeout_ms) {
  auto* receiver = static_cast<Receiver*>(instance);
  json entry;
  {
    std::lock_guard lock(receiver->mutex);
    if (receiver->next >= receiver->frames.size()) {
      entry = json::object();
    } else {
      entry = receiver->frames[receiver->next];
      if (entry.value("type", "") == "pause") {
        // A pause can span several calls. With 2500 ms and a time-out of 1000, three calls wait
        // 1000, 1000 and 500, and only the third moves on to the next entry.
        const int wait = std::min<int>(static_cast<int>(timeout_ms), entry.value("ms", 0) - receiver->paused_ms);
        receiver->paused_ms += wait;
        if (receiver->paused_ms >= entry.value("ms", 0)) {
          ++receiver->next;
          receiver->paused_ms = 0;
        }
        // Replaces the entry by this call's share of the pause, which is what the sleep at the end
        // reads.
        entry = {{"type", "pause"}, {"ms", wait}};
      } else {
        ++receiver->next;
      }
    }
  }
  const std::string type = entry.value("type", "");
  if (type == "video" && video != nullptr) {
    video->xres = entry.value("xres", 0);
    video->yres = entry.value("yres", 0);
    video->fourcc = FourCCOf(entry.value("fourcc", ""));
    video->line_stride_in_bytes = entry.value("stride", 0);
    // With "null" set, data is not assigned and keeps what the caller put there.
    if (!entry.value("null", false)) {
      std::vector<std::uint8_t> bytes;
      if (entry.contains("data")) {
        bytes = entry["data"].get<std::vector<std::uint8_t>>();
      } else {
        // A negative stride counts by its size and a negative height as 0, so stride -8 with 2
        // rows gives 16 bytes. The product is taken in 64 bits so that large values do not
        // overflow.
        const std::int64_t stride = std::llabs(std::int64_t{video->line_stride_in_bytes});
        bytes.assign(static_cast<std::size_t>(stride * std::max(0, video->yres)), entry.value("fill", 0));
      }
      // The extra byte keeps the request above zero for an empty frame. The memory comes from
      // malloc because the matching free function below uses free.
      video->data = static_cast<std::uint8_t*>(std::malloc(bytes.size() + 1));
      std::memcpy(video->data, bytes.data(), bytes.size());
    }
    return ndi::kFrameTypeVideo;
  }
  if (type == "audio" && audio != nullptr) {
    audio->sample_rate = entry.value("rate", 0);
    audio->no_channels = entry.value("channels", 0);
    audio->no_samples = entry.value("samples", 0);
    audio->channel_stride_in_bytes = entry.value("stride", 0);
    if (!entry.value("null", false)) {
      // The stride is the bytes of one channel, so 1764 gives 441 floats, times the number of
      // channels. The size follows the stride, not the "samples" value.
      const std::size_t floats =
          static_cast<std::size_t>(std::max(0, audio->channel_stride_in_bytes)) / 4 * std::max(1, audio->no_channels);
      audio->data = static_cast<float*>(std::malloc((floats + 1) * sizeof(float)));
      for (std::size_t i = 0; i < floats; ++i) audio->data[i] = entry.value("value", 0.0f);
    }
    return ndi::kFrameTypeAudio;
  }
  if (type == "error") return ndi::kFrameTypeError;
  const int wait = type == "pause" ? entry.value("ms", 0) : static_cast<int>(timeout_ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  return ndi::kFrameTypeNone;
}

void NDIlib_recv_free_video_v2(void*, const ndi::VideoFrameV2* video) {
  if (video != nullptr) std::free(video->data);
}

#ifndef FAKE_NDI_MISSING_SYMBOL
// Left out of one variant of the library, so that looking up this entry point fails there.
void NDIlib_recv_free_audio_v2(void*, const ndi::AudioFrameV2* audio) {
  if (audio != nullptr) std::free(audio->data);
}
#endif

}  // extern "C"
