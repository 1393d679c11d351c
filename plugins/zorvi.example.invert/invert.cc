// The example video filter: inverts the colours of each frame, mixed with the unfiltered colours
// by a strength between 0 and 1; alpha passes through. Premultiplied pixels invert as a - c, so a
// full inversion stays premultiplied. No global state but the constant callback table; nothing
// but the C runtime (allocation, string search, number conversion, bounded formatting).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarnelo_plugin.h"

namespace {

// The strength, and every channel result it gives: a frame costs three table reads a pixel
// instead of three float evaluations, with the same bytes (the table is made by InvertChannel).
struct InvertState {
  float strength;
  std::uint8_t by_alpha[256][256];  // [alpha][colour]
};

void WriteError(char* buffer, std::int32_t capacity, const char* message) {
  if (buffer == nullptr || static_cast<std::uint32_t>(capacity) == 0) return;
  std::snprintf(buffer, static_cast<std::uint32_t>(capacity), "%s", message);
}

// The value of the last valid "strength=<number>" item; 1 when there is none.
float ParseStrength(const char* params) {
  float strength = 1.0f;
  const char* item = params;
  while (*item != '\0') {
    const char* end = std::strchr(item, '&');
    const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - item) : std::strlen(item);
    if (length >= 10 && length <= 63 && std::memcmp(item, "strength=", 9) == 0) {
      char value[64];
      std::memcpy(value, item + 9, length - 9);
      value[length - 9] = '\0';
      char* parsed_end = nullptr;
      const double parsed = std::strtod(value, &parsed_end);
      if (parsed_end != value && *parsed_end == '\0') strength = static_cast<float>(parsed);
    }
    if (end == nullptr) break;
    item = end + 1;
  }
  if (std::isnan(strength) || strength < 0.0f) return 0.0f;
  if (strength > 1.0f) return 1.0f;
  return strength;
}

// Each operation rounds to float on its own: the build forbids contracting them into one fused
// multiply-add, so every machine gives the same bytes.
std::uint8_t InvertChannel(std::uint8_t c, std::uint8_t a, float s) {
  const int inverted = c <= a ? a - c : 0;
  const float v = (static_cast<float>(inverted) - static_cast<float>(c)) * s + static_cast<float>(c);
  if (v <= 0.0f) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

std::int32_t InvertCreate(const char* params, void** instance, char* error, std::int32_t error_size) {
  if (params == nullptr || instance == nullptr) {
    WriteError(error, error_size, "The host supplied invalid create arguments");
    return 1;
  }
  auto* state = static_cast<InvertState*>(std::calloc(1, sizeof(InvertState)));
  if (state == nullptr) {
    WriteError(error, error_size, "The invert filter could not allocate its state");
    return 3;
  }
  state->strength = ParseStrength(params);
  for (int alpha = 0; alpha < 256; ++alpha) {
    for (int colour = 0; colour < 256; ++colour) {
      state->by_alpha[alpha][colour] = InvertChannel(static_cast<std::uint8_t>(colour),
                                                     static_cast<std::uint8_t>(alpha), state->strength);
    }
  }
  *instance = state;
  return 0;
}

void InvertDestroy(void* instance) { std::free(instance); }

std::int32_t InvertProcess(void* instance, const quarnelo_video_frame* frame, char* error,
                           std::int32_t error_size) {
  // 64-bit arithmetic: a width of 2^30 or more would wrap width × 4 in 32 bits and let a short
  // stride through.
  if (instance == nullptr || frame == nullptr || frame->struct_size < 32 || frame->input == nullptr ||
      frame->output == nullptr || frame->width == 0 || frame->height == 0 ||
      std::uint64_t{frame->stride} < std::uint64_t{frame->width} * 4) {
    WriteError(error, error_size, "The host supplied an invalid BGRA frame");
    return 1;
  }
  const auto* state = static_cast<const InvertState*>(instance);
  for (std::uint32_t y = 0; y < frame->height; ++y) {
    const std::uint8_t* source = frame->input + std::size_t{y} * frame->stride;
    std::uint8_t* target = frame->output + std::size_t{y} * frame->stride;
    for (std::uint32_t x = 0; x < frame->width; ++x) {
      const std::uint8_t alpha = source[4 * x + 3];
      const std::uint8_t* row = state->by_alpha[alpha];
      target[4 * x + 0] = row[source[4 * x + 0]];
      target[4 * x + 1] = row[source[4 * x + 1]];
      target[4 * x + 2] = row[source[4 * x + 2]];
      target[4 * x + 3] = alpha;
    }
  }
  return 0;
}

constexpr quarnelo_video_filter_api kInvertApi = {
    48, 0, "zorvi.example.invert", "Invert colours", InvertCreate, InvertDestroy, InvertProcess,
};

}  // namespace

extern "C" QUARNELO_PLUGIN_EXPORT std::int32_t quarnelo_plugin_abi_version(void) { return 0; }

extern "C" QUARNELO_PLUGIN_EXPORT std::int32_t quarnelo_video_filter_get_api(std::int32_t abi,
                                                                           quarnelo_video_filter_api* api,
                                                                           char* error, std::int32_t error_size) {
  if (abi != 0) {
    WriteError(error, error_size, "The host does not support plugin ABI 0");
    return 2;
  }
  if (api == nullptr || api->struct_size < 48u) {
    WriteError(error, error_size, "The host API descriptor is too small");
    return 1;
  }
  std::memcpy(api, &kInvertApi, sizeof kInvertApi);
  return 0;
}
