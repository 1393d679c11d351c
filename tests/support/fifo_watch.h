// Watching FIFOs for a reader, in tests of code that must never open one. Test code only;
// header-only.
//
// An open for writing that does not wait succeeds only while somebody has the FIFO open for
// reading, and it also lets a reader that waits in open go on. So code that opens a FIFO by
// mistake is both caught and released at once: the test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quarnelo::test {

class FifoWatch {
 public:
  explicit FifoWatch(std::vector<std::string> paths)
      : paths_(std::move(paths)), thread_([this] { Loop(); }) {}
  ~FifoWatch() { Stop(); }
  FifoWatch(const FifoWatch&) = delete;
  FifoWatch& operator=(const FifoWatch&) = delete;

  // Ends the watch and returns each FIFO found open for reading, once per time it was found. The
  // watch ends first: an open it made may have let the code under test go on before it noted it.
  std::vector<std::string> Opened() {
    Stop();
    return opened_;
  }

 private:
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  void Loop() {
    while (!stop_.load()) {
      for (const std::string& path : paths_) {
        // Without following a link; a path that is no FIFO (yet, or any more) is no finding.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        const bool fifo = ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
        ::close(fd);
        if (fifo) opened_.push_back(path);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const std::vector<std::string> paths_;
  std::atomic<bool> stop_{false};
  std::vector<std::string> opened_;  // the watch thread's until it has ended
  std::thread thread_;
};

}  // namespace quarnelo::test
