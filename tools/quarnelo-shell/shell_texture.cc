#include "quarnelo-shell/shell_texture.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shared_texture.h"
#include "quarnelo-shell/shell_options.h"

namespace quarnelo::shell {
namespace {

enum ExitCode { kRead = 0, kUsage = 2, kUnreadable = 3 };

struct TextureOptions {
  std::string name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pixels;
  std::uint64_t min_frame = 0;
  std::uint64_t timeout_ms = 5000;
};

int Usage() {
  std::fputs("usage: quarnelo-shell texture <name> [--pixel <x>,<y>]... [--min-frame <n>] [--timeout <ms>]\n",
             stderr);
  return kUsage;
}

int Fail(const std::string& what, const Error& error) {
  std::fprintf(stderr, "quarnelo-shell: %s: %s (%s, %u)\n", what.c_str(), error.message.c_str(),
               error.code.c_str(), error.win32);
  return kUnreadable;
}

bool ParsePixel(std::string_view text, std::pair<std::uint32_t, std::uint32_t>& pixel) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  const std::optional<std::uint64_t> x = ParseOptionCount(text.substr(0, comma), UINT32_MAX);
  const std::optional<std::uint64_t> y = ParseOptionCount(text.substr(comma + 1), UINT32_MAX);
  if (!x || !y) return false;
  pixel = {static_cast<std::uint32_t>(*x), static_cast<std::uint32_t>(*y)};
  return true;
}

// Stores the option's number in `value`; false when it is not a whole number up to `max`.
bool ParseNumber(std::string_view text, std::uint64_t max, std::uint64_t& value) {
  const std::optional<std::uint64_t> parsed = ParseOptionCount(text, max);
  if (parsed) value = *parsed;
  return parsed.has_value();
}

bool Parse(int argc, char** argv, TextureOptions& options) {
  for (int i = 2; i < argc; ++i) {
    const std::string_view option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--pixel" && has_value) {
      if (!ParsePixel(argv[++i], options.pixels.emplace_back())) return false;
    } else if (option == "--min-frame" && has_value) {
      if (!ParseNumber(argv[++i], UINT64_MAX, options.min_frame)) return false;
    } else if (option == "--timeout" && has_value) {
      if (!ParseNumber(argv[++i], UINT32_MAX - 1, options.timeout_ms)) return false;
    } else if (option.starts_with("--") || !options.name.empty()) {
      return false;
    } else {
      options.name = option;
    }
  }
  return !options.name.empty();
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

}  // namespace

int RunTexture(int argc, char** argv) {
  TextureOptions options;
  if (!Parse(argc, argv, options)) return Usage();
  auto opened = platform::SharedTexture::Open(options.name);
  if (opened.failed()) return Fail("open " + options.name, opened.error());
  platform::SharedTexture& texture = *opened;
  for (const auto& [x, y] : options.pixels) {
    if (x >= texture.width() || y >= texture.height()) {
      std::fprintf(stderr, "quarnelo-shell: pixel %u,%u is outside the %ux%u picture\n", x, y, texture.width(),
                   texture.height());
      return kUsage;
    }
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    auto acquired = texture.Acquire(1, static_cast<std::uint32_t>(left > 0 ? left : 0));
    if (acquired.failed()) return Fail("acquire", acquired.error());
    if (*acquired == platform::KeyedMutexAcquire::kTimeout) {
      std::fprintf(stderr, "quarnelo-shell: no frame of %s came within %llu ms\n", options.name.c_str(),
                   static_cast<unsigned long long>(options.timeout_ms));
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
