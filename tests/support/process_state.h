// The scheduler's state letter and the processor time of a process or thread, as tests read them
// to know where another party is without guessing by time. Test code only; header-only.
#pragma once

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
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

// User and system time a process or thread has used so far, in seconds, from its /proc/.../stat
// file; 0 when it cannot be read (the task is gone).
inline double TaskCpuSeconds(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  const std::string line(std::istreambuf_iterator<char>(stat), {});
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return 0;
  // The fields after the command name, which may hold spaces, start after its ')'.
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace quarnelo::test
