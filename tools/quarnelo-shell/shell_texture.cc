#include "quarnelo-shell/shell_texture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shared_memory.h"
#include "platform/shared_texture.h"
#include "quarnelo-shell/shell_options.h"

namespace quarnelo::shell {
namespace {

enum ExitCode { kRead = 0, kUsage = 2, kUnreadable = 3 };

int Fail(const std::string& what, const Error& error) {
  std::fprintf(stderr, "quarnelo-shell: %s: %s (%s, %u)\n", what.c_str(), error.message.c_str(),
               error.code.c_str(), error.win32);
  return kUnreadable;
}

// The reading as one JSON line; REQUIRES: the keyed mutex is held.
nlohmann::ordered_json Reading(const TextureOptions& options, const platform::SharedTexture& texture,
                               platform::KeyedMutexAcquire acquired) {
  nlohmann::ordered_json reading;
  reading["name"] = options.name;
  reading["width"] = texture.width();
  reading["height"] = texture.height();
  reading["frame_counter"] = texture.FrameCounter();
  reading["acquire"] = acquired == platform::KeyedMutexAcquire::kAbandoned ? "abandoned" : "acquired";
  reading["pixels"] = nlohmann::ordered_json::array();
  for (const auto& [x, y] : options.pixels) {
    const std::uint8_t* p = texture.pixels() + static_cast<std::size_t>(y) * texture.stride() + 4 * std::size_t{x};
    reading["pixels"].push_back({{"x", x}, {"y", y}, {"bgra", {p[0], p[1], p[2], p[3]}}});
  }
  return reading;
}

// The open's refusal as the user can act on it: a name with nothing under it is a texture that is
// not published (a typo, or a session that has stopped), not a failure of shared memory.
Error OpenRefusal(const TextureOptions& options, Error error) {
  if (error.code == "shm.open" && error.win32 == ENOENT) {
    error.message = "No texture is published under this name: nothing is at /dev/shm" +
                    platform::SharedMemoryObjectName(options.name) +
                    ". Give the name the engine's reply reported, such as "
                    "'Local\\ZorviQuarnelo.preview.<id>', while its session runs";
  }
  return error;
}

}  // namespace

int RunTexture(const TextureOptions& options) {
  auto opened = platform::SharedTexture::Open(options.name);
  if (opened.failed()) return Fail("open " + options.name, OpenRefusal(options, opened.error()));
  platform::SharedTexture& texture = *opened;
  for (const auto& [x, y] : options.pixels) {
    if (x >= texture.width() || y >= texture.height()) {
      std::fprintf(stderr, "quarnelo-shell: pixel %u,%u is outside the %ux%u picture\n", x, y, texture.width(),
                   texture.height());
      return kUsage;
    }
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.timeout;
  for (;;) {
    // A wait longer than one Acquire takes is made of several.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const auto wait = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, platform::kKeyedMutexInfinite - 1));
    auto acquired = texture.Acquire(1, wait);
    if (acquired.failed()) return Fail("acquire", acquired.error());
    if (*acquired == platform::KeyedMutexAcquire::kTimeout) {
      if (Clock::now() < deadline) continue;
      std::fprintf(stderr, "quarnelo-shell: no frame of %s came within %.3f seconds\n", options.name.c_str(),
                   static_cast<double>(options.timeout.count()) / 1000);
      return kUnreadable;
    }
    // Frames older than asked for are handed straight back, so the engine publishes the next.
    if (texture.FrameCounter() >= options.min_frame) {
      const std::string line = Reading(options, texture, *acquired).dump();
      if (Status released = texture.Release(0); released.failed()) return Fail("release", released.error());
      std::printf("%s\n", line.c_str());
      return kRead;
    }
    if (Status released = texture.Release(0); released.failed()) return Fail("release", released.error());
  }
}

}  // namespace quarnelo::shell
