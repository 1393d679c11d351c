/*
 * Runs the outside programs that streaming tests work with: an nginx with its RTMP module that
 * records what it receives, and ffmpeg and ffprobe to make, decode and inspect media. ChildProcess
 * carries them all: it forks one program with its output going to files and reaps it once.
 * RunForOutput wraps it for tools that run to their end, while NginxRtmpServer keeps one for as
 * long as the server is up. The server writes its configuration, launches nginx and waits for the
 * port; after that its folder shows the recordings and, in done/, a marker for each finished one.
 * Failures come back as null, empty or false results, not as GoogleTest failures.
 */
#include "support/rtmp_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "output/h264.h"
#include "support/eventually.h"
#include "support/fake_rtmp_server.h"

namespace quarnelo::test {
namespace {

using Ms = std::chrono::milliseconds;

std::optional<std::vector<std::uint8_t>> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool PortAccepts(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Access units split at their delimiters (NAL type 9), each rebuilt with 4-byte start codes.
std::vector<std::vector<std::uint8_t>> SplitAccessUnits(const std::vector<std::uint8_t>& stream) {
  std::vector<std::vector<std::uint8_t>> units;
  for (const output::h264::NalUnit& nal : output::h264::SplitAnnexB(stream)) {
    // A delimiter opens a new unit, and units.empty() covers a stream that begins with another
    // NAL. Types 9, 7, 8, 5, 9, 1 give two units, of four and two NALs.
    if (nal.type == 9 || units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), {0x00, 0x00, 0x00, 0x01});
    units.back().insert(units.back().end(), nal.data, nal.data + nal.size);
  }
  return units;
}

// Raw AAC frames out of an ADTS stream.
std::vector<std::vector<std::uint8_t>> SplitAdts(const std::vector<std::uint8_t>& stream) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t pos = 0;
  // Seven bytes are the shortest header, and twelve set bits mark its start. Anything else ends
  // the loop, and the frames found so far are returned.
  while (pos + 7 <= stream.size() && stream[pos] == 0xFF && (stream[pos + 1] & 0xF0) == 0xF0) {
    // A cleared lowest bit means that a two-byte checksum follows the seven bytes.
    const std::size_t header = (stream[pos + 1] & 0x01) ? 7 : 9;
    // The length has 13 bits spread over three bytes and includes the header: 0x80, 0x2E, 0x7F
    // give 0 + 368 + 3 = 371, so 364 bytes of AAC after a 7-byte header.
    const std::size_t length = ((stream[pos + 3] & 0x03) << 11) | (stream[pos + 4] << 3) | (stream[pos + 5] >> 5);
    // A length below the header's size would make the frame's range run backwards, and 0 would
    // keep the loop in place forever. A last frame that was cut off is left out.
    if (length < header || pos + length > stream.size()) break;
    frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(pos + header),
                        stream.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
  }
  return frames;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  const std::filesystem::path& stdout_file,
                                                  const std::filesystem::path& stderr_file) {
  // Arrays and path strings are built before the fork, because allocating in the child could
  // deadlock on a lock that another thread held at that moment.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string out = stdout_file.string();
  const std::string err = stderr_file.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // Null means that the fork failed. A program that cannot be executed still gives an object,
  // whose child exits with 127.
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would send no signal; the child has a new parent
    // then and leaves by itself. Linux ties the signal to the forking thread, so a child started
    // from a short-lived thread ends with that thread.
    if (::getppid() != parent) ::_exit(127);
    const int in_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(127);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  if (!reaped_) End(SIGKILL);
}

// Returns the raw waitpid status, to be read with WIFEXITED and its kin. It is handed out once: a
// child already reaped gives nullopt, as do a timeout and a waitpid error.
std::optional<int> ChildProcess::Wait(Ms timeout) {
  if (reaped_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
      reaped_ = true;
      return status;
    }
    // The deadline is checked after waitpid, so a timeout of 0 still looks once, which Launch()
    // relies on.
    if (rc < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Ms(20));
  }
}

void ChildProcess::End(int signal) {
  if (reaped_) return;
  ::kill(pid_, signal);
  // The optional is tested for a value, so an exit status of 0 counts as ended too. A child that
  // outlasts these 3 s gets SIGKILL, which it cannot ignore.
  if (Wait(Ms(3000))) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

std::optional<std::string> RunForOutput(const std::vector<std::string>& argv, Ms timeout) {
  // The pid keeps parallel test programs apart, the clock reading successive calls.
  const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("quarnelo-run-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  auto child = ChildProcess::Start(argv, base.string() + ".out", base.string() + ".err");
  if (!child) return std::nullopt;
  const auto status = child->Wait(timeout);
  std::optional<std::string> text;
  // A timeout, a signal or a non-zero exit leaves `text` unset, while a successful run without
  // output gives an empty string. A child still running after the timeout is killed when `child`
  // goes out of scope.
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    std::ifstream in(base.string() + ".out");
    std::stringstream content;
    content << in.rdbuf();
    text = content.str();
  }
  std::filesystem::remove(base.string() + ".out");
  std::filesystem::remove(base.string() + ".err");
  return text;
}

std::string ProbeFile(const std::filesystem::path& file, const std::string& entries,
                      const std::string& select) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  if (!select.empty()) argv.insert(argv.end(), {"-select_streams", select});
  argv.insert(argv.end(), {"-show_entries", entries, "-of", "default=nw=1", file.string()});
  // The fixed text keeps a failed run apart from a file without matching entries, which gives an
  // empty string.
  return RunForOutput(argv).value_or("(ffprobe failed)");
}

// `index` counts audio streams alone, so 1 is the file's second audio track. Whatever its format,
// ffmpeg converts it to stereo floats at 48 kHz, the layout Measure and SineFrequency read.
std::vector<float> DecodeAudio(const std::filesystem::path& file, int index) {
  const std::optional<std::string> raw =
      RunForOutput({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map",
                    "0:a:" + std::to_string(index), "-f", "f32le", "-ac", "2", "-ar", "48000", "-"});
  std::vector<float> samples;
  if (!raw) return samples;
  samples.resize(raw->size() / sizeof(float));
  std::memcpy(samples.data(), raw->data(), samples.size() * sizeof(float));
  return samples;
}

std::optional<std::string> FindProgram(const std::string& program) {
  const auto executable = [](const std::string& path) {
    struct stat info {};
    // Folders usually carry the execute permission too, so access() alone would accept one.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (executable(program)) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "";
  // An ordinary user's PATH often lacks these folders, where servers such as nginx are installed.
  // They come last, so a match in PATH wins.
  folders += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::size_t start = 0;
  for (;;) {
    // At the last entry find() gives npos, which min turns into the end of the text:
    // "/usr/bin:/bin" would split into 0 to 8 and 9 to 13.
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, end - start);
    // An empty entry means the working folder, where no peer of the tests is ever looked for.
    if (!folder.empty() && folder.front() == '/' && executable(folder + "/" + program)) {
      return folder + "/" + program;
    }
    if (end == folders.size()) return std::nullopt;
    start = end + 1;
  }
}

bool HaveProgram(const std::string& program) { return FindProgram(program).has_value(); }

std::unique_ptr<NginxRtmpServer> NginxRtmpServer::Start() {
  constexpr char kModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
  const std::optional<std::string> nginx = FindProgram("nginx");
  if (!nginx || !std::filesystem::exists(kModule)) return nullptr;
  char pattern[] = "/tmp/quarnelo-nginx-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return nullptr;
  const std::filesystem::path folder = pattern;
  std::filesystem::create_directories(folder / "rec");
  std::filesystem::create_directories(folder / "logs");
  std::filesystem::create_directories(folder / "done");
  const std::uint16_t port = UnusedLoopbackPort();
  // With daemon and master process off, nginx stays the one process that ChildProcess started and
  // can signal. The temporary stream closes at the end of the statement, so the file is complete
  // before Launch() reads it.
  std::ofstream(folder / "nginx.conf")
      << "daemon off;\nmaster_process off;\nerror_log stderr info;\npid " << (folder / "nginx.pid").string()
      << ";\nload_module " << kModule << ";\nevents {}\nrtmp {\n  access_log off;\n  server {\n"
      << "    listen 127.0.0.1:" << port << ";\n    application live {\n      live on;\n"
      << "      record all;\n      record_path " << (folder / "rec").string() << ";\n"
      << "      record_unique on;\n"
      // nginx runs this once a recording is closed and complete, one file for each: recordings
      // are named by the second, so two in one second would share a name. Without PATH, execvp
      // finds mktemp in /bin.
      << "      exec_record_done mktemp " << (folder / "done").string() << "/XXXXXXXX;\n"
      << "    }\n  }\n}\n";
  // From here the object owns the folder, so a failed launch removes it through the destructor.
  std::unique_ptr<NginxRtmpServer> server(new NginxRtmpServer(*nginx, folder, port));
  if (!server->Launch()) return nullptr;
  return server;
}

bool NginxRtmpServer::Launch() {
  const std::string conf = (folder_ / "nginx.conf").string();
  process_ = ChildProcess::Start({program_, "-p", folder_.string() + "/", "-c", conf, "-e", "stderr"},
                                 folder_ / "logs" / "stdout.log", folder_ / "logs" / "stderr.log");
  if (!process_) return false;
  // 250 tries with 20 ms between them wait about 5 s.
  for (int i = 0; i < 250; ++i) {
    if (PortAccepts(port_)) return true;
    // An nginx that has already exited, over a rejected configuration for example, ends the wait
    // early.
    if (process_->Wait(Ms(0))) return false;
    std::this_thread::sleep_for(Ms(20));
  }
  return false;
}

NginxRtmpServer::~NginxRtmpServer() {
  // SIGTERM lets nginx close its recordings; after Kill() there is no process left to end.
  if (process_) process_->End(SIGTERM);
  // On its way out nginx closes the recordings still open and starts exec_record_done's mktemp for
  // each without waiting for it, so a file can appear in done/ while the folder is being removed;
  // removing once left the folder in /tmp then.
  Eventually([&] {
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
    return !error;
  }, std::chrono::seconds(5));
}

std::string NginxRtmpServer::Url(const std::string& app) const {
  return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app;
}

std::vector<std::filesystem::path> NginxRtmpServer::RecordedFiles() const {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(recordings())) files.push_back(entry.path());
  // Oldest first. Files may share a write time, and the path then decides, since a directory lists
  // its entries in no particular order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b) ||
           (std::filesystem::last_write_time(a) == std::filesystem::last_write_time(b) && a < b);
  });
  return files;
}

std::size_t NginxRtmpServer::FinishedRecordings() const {
  std::error_code error;
  std::filesystem::directory_iterator done(folder_ / "done", error);
  // A folder that cannot be read counts as no finished recordings.
  return error ? 0 : static_cast<std::size_t>(std::distance(done, std::filesystem::directory_iterator()));
}

bool NginxRtmpServer::AwaitFinishedRecordings(std::size_t count, Ms limit) const {
  return Eventually([&] { return FinishedRecordings() >= count; }, limit);
}

void NginxRtmpServer::Kill() {
  // SIGKILL gives nginx no chance to finish, so recordings open at this moment get no marker in
  // done/.
  if (process_) process_->End(SIGKILL);
  process_.reset();
}

// Folder, configuration and port stay the same, so Url() remains valid and earlier recordings are
// kept.
bool NginxRtmpServer::Restart() {
  Kill();
  return Launch();
}

std::optional<AvSample> MakeAvSample(const std::filesystem::path& folder) {
  const std::string video = (folder / "sample.h264").string();
  const std::string audio = (folder / "sample.aac").string();
  // aud=1 makes x264 write the delimiters that SplitAccessUnits() needs; without them the whole
  // stream would end up as one unit. -bf 0 leaves out B-frames, so decoding order is also display
  // order, and two seconds at 30 frames a second give 60 pictures.
  const auto made = RunForOutput(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=320x240:rate=30:duration=2", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=2", "-map", "0:v", "-c:v", "libx264",
       "-profile:v", "main", "-preset", "veryfast", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p",
       "-x264-params", "aud=1", "-f", "h264", video, "-map", "1:a", "-c:a", "aac", "-ar", "48000",
       "-ac", "2", "-b:a", "128k", "-f", "adts", audio},
      std::chrono::seconds(60));
  // Tests for a successful run, not for text: the media goes into the two files and standard
  // output stays empty.
  if (!made) return std::nullopt;
  const auto video_bytes = ReadFile(video);
  const auto audio_bytes = ReadFile(audio);
  if (!video_bytes || !audio_bytes) return std::nullopt;
  AvSample sample{SplitAccessUnits(*video_bytes), SplitAdts(*audio_bytes)};
  if (sample.video.empty() || sample.audio.empty()) return std::nullopt;
  return sample;
}

}  // namespace quarnelo::test
