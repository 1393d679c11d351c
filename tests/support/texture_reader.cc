/*
 * Runs the shell program's texture command as a child and turns its one JSON line into a
 * TextureReading. Standard output comes through a pipe and standard error through an unlinked
 * temporary file; both are collected before the result is judged. A non-zero exit code means the
 * picture fields keep their defaults and the errors text holds what is known.
 */
#include "support/texture_reader.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/programs.h"

extern char** environ;

namespace quarnelo::test {
namespace {

// Everything `fd` gives until its end.
std::string Drain(int fd) {
  // Bytes gathered before a read error are still returned; only an interrupted read is retried.
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

}  // namespace

TextureReading ReadSharedTexture(const std::string& name, const std::vector<TexturePoint>& points,
                                 std::uint64_t min_frame, std::uint32_t timeout_ms) {
  TextureReading reading;
  const std::string program = ProgramPath("quarnelo-shell");
  char seconds[32];  // the tool takes its wait in seconds
  // The padding keeps the fraction right: 5050 ms becomes "5.050", not "5.50".
  std::snprintf(seconds, sizeof seconds, "%u.%03u", timeout_ms / 1000, timeout_ms % 1000);
  std::vector<std::string> args = {program, "texture", name, "--min-frame", std::to_string(min_frame),
                                   "--timeout", seconds};
  for (const TexturePoint& point : points) {
    args.push_back("--pixel");
    args.push_back(std::to_string(point.x) + "," + std::to_string(point.y));
  }
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change or grow until the spawn
  // is done.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Standard error goes to a temporary file, so neither pipe can fill while the other is read.
  char error_path[] = "/tmp/quarnelo-texture-reader-XXXXXX";
  const int error_fd = ::mkstemp(error_path);
  int out[2];
  if (error_fd < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    reading.errors = "could not make the reader's pipes";
    return reading;
  }
  ::unlink(error_path);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends close on exec, but the duplicate made here does not, so descriptor 1 is the
  // child's only write end.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, error_fd, 2);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(error_fd);
    reading.errors = "could not run " + program;
    return reading;
  }
  // The end arrives only because the parent closed its own write end above. Reading comes before
  // waitpid, since a child blocked on a full pipe would never exit.
  const std::string output = Drain(out[0]);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal is reported as shells do: signal 9 gives 137.
  reading.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::lseek(error_fd, 0, SEEK_SET);
  // The child wrote through a shared file offset, so without the rewind this would start at the
  // end and find nothing.
  reading.errors = Drain(error_fd);
  ::close(error_fd);
  if (reading.exit_code != 0) return reading;

  // With exceptions turned off, malformed text yields a discarded value, tested next.
  const nlohmann::json line = nlohmann::json::parse(output, nullptr, false);
  if (line.is_discarded() || !line.is_object()) {
    reading.errors += "not one JSON line: " + output;
    reading.exit_code = -1;
    return reading;
  }
  reading.width = line.value("width", 0u);
  reading.height = line.value("height", 0u);
  // The default's type sets the type returned, so this one keeps all 64 bits.
  reading.frame_counter = line.value("frame_counter", std::uint64_t{0});
  reading.acquire = line.value("acquire", "");
  for (const nlohmann::json& pixel : line.value("pixels", nlohmann::json::array())) {
    const nlohmann::json& bgra = pixel["bgra"];
    reading.pixels.push_back({bgra[0].get<std::uint8_t>(), bgra[1].get<std::uint8_t>(), bgra[2].get<std::uint8_t>(),
                              bgra[3].get<std::uint8_t>()});
  }
  return reading;
}

}  // namespace quarnelo::test
