// The scheduler's state letter and the processor time of a process or thread, and the work of this
// process's other threads, as tests read them to know where another party is without guessing by
// time. Test code only; header-only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quarnelo::test {

// The whole of a /proc file of a process or thread, or "" when it cannot be read. A task that ends
// between the open and the read fails the read with ESRCH, which libstdc++'s file buffer throws
// (ios_base::failure) from under an istreambuf_iterator: read with the system's calls instead.
inline std::string ReadTaskFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return got < 0 ? std::string() : text;
}

// The state field of a /proc/.../stat file ('R', 'S', 'D', 'Z', ...), or '\0' when it cannot be
// read (the task is gone). The field follows the command name, which may itself hold ')'.
inline char TaskState(const std::string& stat_path) {
  const std::string line = ReadTaskFile(stat_path);
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2] : '\0';
}

// User and system time a process or thread has used so far, in seconds, from its /proc/.../stat
// file; 0 when it cannot be read (the task is gone).
inline double TaskCpuSeconds(const std::string& stat_path) {
  const std::string line = ReadTaskFile(stat_path);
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

// The time this process's threads other than the caller have spent on a processor or waiting in
// a run queue for one (their schedstat), in whole tenths of a second: a progress measure for
// EventuallyWhileProgressing that moves on while they work, also on a machine loaded far past its
// cores, where a thread may wait seconds for its turn without using any processor time. The
// caller's own polling is left out, and a thread that only wakes now and then to sleep again
// adds too little to count, so a wait on threads that all sleep or hang sees no progress.
inline long long OtherThreadsWork() {
  const std::string self = std::to_string(::gettid());
  unsigned long long nanoseconds = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end;
       !error && task != end; task.increment(error)) {
    if (task->path().filename() == self) continue;
    std::ifstream schedstat(task->path() / "schedstat");
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    if (schedstat >> running >> waiting) nanoseconds += running + waiting;
  }
  return static_cast<long long>(nanoseconds / 100'000'000);
}

// The ids of the processes whose parent is `parent` and whose command name (at most 15 bytes, as
// the kernel keeps it) is `name`, zombies among them: they are gone only once reaped.
inline std::vector<int> ChildProcesses(int parent, std::string_view name) {
  std::vector<int> children;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string pid = entry->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = ReadTaskFile("/proc/" + pid + "/stat");
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    // After the name: " <state> <ppid> ..."
    std::istringstream fields(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    if (!(fields >> state >> ppid) || ppid != parent) continue;
    if (line.substr(open + 1, close - open - 1) == name.substr(0, 15)) children.push_back(std::stoi(pid));
  }
  return children;
}

}  // namespace quarnelo::test
