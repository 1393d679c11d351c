// Reads a shared texture the way the desktop shell does, from a separate process: runs
// `quarnelo-shell texture` from the build's program folder and parses what it prints. Tests use it
// to check preview pixels across the process boundary.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quarnelo::test {

struct TexturePoint {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

struct TextureReading {
  int exit_code = -1;  // the program's exit status; -1 when it could not be run
  std::string errors;  // its standard error
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frame_counter = 0;
  std::string acquire;                               // "acquired" or "abandoned"
  std::vector<std::array<std::uint8_t, 4>> pixels;  // B, G, R, A of each asked point, in order
};

// `name` as the engine reports it ("Local\ZorviQuarnelo.preview.<id>"). Waits up to `timeout_ms`
// for a frame numbered at least `min_frame`, reads the points and hands the frame back. The engine
// publishes no newer frame until the last one is taken, so the frame read can be one composed
// long before (e.g. before a source's first picture arrived): read again until the change shows.
TextureReading ReadSharedTexture(const std::string& name, const std::vector<TexturePoint>& points,
                                 std::uint64_t min_frame = 0, std::uint32_t timeout_ms = 5000);

}  // namespace quarnelo::test
