// Small helpers shared by the fuzz targets.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarnelo::fuzz {

// Stops the run: in a libFuzzer program this is a crash with the input saved; in the replay
// program it fails the test.
[[noreturn]] inline void Fail() { __builtin_trap(); }

// Points the user protection key at a private scratch folder (once per process, removed at exit),
// so that parsers that unprotect data never touch the real user's key. The key there is created
// by the first protection, fresh for every run.
inline void UseScratchKeyFolder() {
  static const bool done = [] {
    std::string folder = (std::filesystem::temp_directory_path() / "quarnelo-fuzz-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) Fail();
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    static const std::string kept = folder;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(kept, ignored);
    });
    return true;
  }();
  (void)done;
}

// The input as text.
inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte (an empty piece between two NULs is kept).
inline std::vector<std::string> SplitAtNul(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(static_cast<char>(data[i]));
    }
  }
  return pieces;
}

}  // namespace quarnelo::fuzz
