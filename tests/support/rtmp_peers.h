// Real RTMP peers for tests: nginx with its RTMP module, started in a temporary folder on
// 127.0.0.1 (never as a system service), and helpers that run FFmpeg's command-line tools as
// child processes: a tiny pre-encoded H.264/AAC sample made at test time, and ffprobe reports.
//
// Thread-safety: one test thread per object. Every child is started with a parent-death signal
// and ended by its pid when its object goes away, so a failing test never leaves one behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarnelo::test {

// A child process with standard input from /dev/null and standard output and error into files.
class ChildProcess {
 public:
  // Nothing when fork fails; a program that cannot be executed exits with 127.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             const std::filesystem::path& stdout_file,
                                             const std::filesystem::path& stderr_file);
  ~ChildProcess();  // SIGKILL and reap when still running

  // The exit status (as waitpid gives it) once the child ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends `signal` and reaps the child (SIGKILL after 3 s when it ignores a gentler one).
  void End(int signal);
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
};

// Runs a program to its end (at most `timeout`) and returns its standard output; nothing when it
// could not run, failed or took too long.
std::optional<std::string> RunForOutput(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

// ffprobe's "key=value" lines (one per line, no section names) of `entries` for one file, of
// the streams `select` names when it is not empty; "(ffprobe failed)" when it could not run.
std::string ProbeFile(const std::filesystem::path& file, const std::string& entries,
                      const std::string& select = "");

// The `index`-th sound stream of `file` (0 the first) decoded by ffmpeg into interleaved stereo
// float samples at 48 kHz; empty when ffmpeg could not read it.
std::vector<float> DecodeAudio(const std::filesystem::path& file, int index);

// The absolute path of `program`: the first executable file of that name in a folder of PATH, else
// in the folders Debian installs administrators' programs in (/usr/local/sbin, /usr/sbin, /sbin),
// which an ordinary user's PATH lacks (nginx lives there); nothing when there is none. A name with
// a slash is taken as it is.
std::optional<std::string> FindProgram(const std::string& program);

// Whether FindProgram finds `program`.
bool HaveProgram(const std::string& program);

// nginx with the RTMP module: application "live", live on, every stream recorded into
// recordings() with unique file names. Start fails (nothing) when nginx (FindProgram) or the
// module is missing or the server does not accept connections within 5 s.
class NginxRtmpServer {
 public:
  static std::unique_ptr<NginxRtmpServer> Start();
  ~NginxRtmpServer();  // ends nginx by pid and removes the folder

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string Url(const std::string& app = "live") const;
  [[nodiscard]] std::filesystem::path recordings() const { return folder_ / "rec"; }
  // Recorded files, oldest first; a file may still be growing.
  [[nodiscard]] std::vector<std::filesystem::path> RecordedFiles() const;
  // Recordings nginx has closed, whole, since the first Start (a killed server closes none).
  [[nodiscard]] std::size_t FinishedRecordings() const;
  // Waits until at least `count` recordings are finished; false when `limit` passed first.
  [[nodiscard]] bool AwaitFinishedRecordings(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // SIGKILL: connections break without any goodbye.
  void Kill();
  // Starts nginx again on the same port and folder; false when it does not come up.
  bool Restart();

 private:
  NginxRtmpServer(std::string program, std::filesystem::path folder, std::uint16_t port)
      : program_(std::move(program)), folder_(std::move(folder)), port_(port) {}
  bool Launch();

  std::string program_;  // nginx, by absolute path
  std::filesystem::path folder_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

// Two seconds of 320x240 30 fps H.264 Main (no B-frames, a key frame every second, access unit
// delimiters) and 48 kHz stereo AAC, made with the ffmpeg command-line tool.
struct AvSample {
  std::vector<std::vector<std::uint8_t>> video;  // Annex-B access units, one per frame
  std::vector<std::vector<std::uint8_t>> audio;  // raw AAC frames of 1,024 samples (no ADTS)
};
std::optional<AvSample> MakeAvSample(const std::filesystem::path& folder);

}  // namespace quarnelo::test
