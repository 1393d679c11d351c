// Where the test programs find the build's programs: every program is built into <build>/bin and
// every plug-in into <build>/bin/plugins. CTest passes the folder as QUARNELO_TEST_BIN_DIR; a test
// program run by hand (it lives in <build>/tests/<area>/) falls back to its build's bin folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarnelo::test {

inline std::string ProgramDirectory() {
  if (const char* dir = std::getenv("QUARNELO_TEST_BIN_DIR"); dir != nullptr) return dir;
  std::error_code ignored;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ignored);
  return (self.parent_path().parent_path().parent_path() / "bin").string();
}

// The path of the program `name` (for example "quarnelo-engine") in the build's program folder.
inline std::string ProgramPath(std::string_view name) {
  return ProgramDirectory() + "/" + std::string(name);
}

// The path of the plug-in file `name` in the build's plug-in folder.
inline std::string PluginPath(std::string_view name) {
  return ProgramDirectory() + "/plugins/" + std::string(name);
}

}  // namespace quarnelo::test
