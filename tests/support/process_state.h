// The scheduler's state letter of a process or thread, as tests read it to know where another
// party is without guessing by time. Test code only; header-only.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace quarnelo::test {

// The state field of a /proc/.../stat file ('R', 'S', 'D', 'Z', ...), or '\0' when it cannot be
// read (the task is gone). The field follows the command name, which may itself hold ')'.
inline char TaskState(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  const std::string line(std::istreambuf_iterator<char>(stat), {});
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2] : '\0';
}

}  // namespace quarnelo::test
