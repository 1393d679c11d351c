// A private PulseAudio daemon for tests: its own 0700 runtime folder, a unix socket with anonymous
// access, three null sinks ("speakers" described "Studio Speakers" with product "Test Adapter",
// "phones", "mic_feed") and one input device "mic" ("Studio Mic") remapped from
// "mic_feed.monitor", so playing into "mic_feed" speaks into the microphone. It never listens on
// the network and never touches the user's own server. It runs as a desktop's sound server does:
// its device threads real-time and its main thread raised where the system allows it (as root),
// so a loaded machine delays it no more than the engine's own audio threads; at normal priority
// beside busy loops it resumed up to 300 ms late from a 100 ms pause.
//
// Starting it sets PULSE_SERVER for the whole test program (the engine code under test and the
// tools started below find it there); the destructor ends the daemon by its pid and removes the
// folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarnelo::test {

class PulseServer {
 public:
  // Starts the daemon and waits (up to 10 s) until every sink is listed. Null when it cannot start
  // (the failure is reported to GoogleTest).
  static std::unique_ptr<PulseServer> Start();
  ~PulseServer();

  const std::string& address() const { return address_; }  // "unix:<folder>/native"
  pid_t pid() const { return pid_; }

  // Runs pactl against this server: its standard output, ok when it exited with 0.
  struct Output {
    bool ok = false;
    std::string text;
  };
  Output Pactl(const std::vector<std::string>& arguments) const;
  // The module lines of the devices above, in load order.
  static std::vector<std::string> DeviceModules();
  // Loads those modules again (after a test unloaded them); true when every load succeeded.
  bool LoadDeviceModules() const;
  // Ends the daemon now (SIGKILL) and reaps it; the destructor then only removes the folder.
  void Kill();

 private:
  PulseServer(pid_t pid, std::string folder);
  pid_t pid_;
  std::string folder_;
  std::string address_;
};

// One daemon for a whole test program, started before its first test: register it with
// `::testing::AddGlobalTestEnvironment(new PulseServerEnvironment)`. server() is null outside the
// tests or when the daemon could not start.
class PulseServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static PulseServer* server();
};

// A proxy in front of a server's socket that hands each piece of the server's answers to the client
// some time after it arrived (the client's requests pass at once), so every round trip of the
// protocol takes at least that long: a slow server, for the deadlines of the device layer. The n-th
// piece a connection receives waits `delays[n]`, and every piece past the list waits its last
// entry: {d} slows every round trip by d, {0ms, 0ms, d} lets a connection's first two round trips
// (the connect: authentication and client name) through at once and slows the rest. It listens on a
// socket in a 0700 folder of its own; the destructor stops its threads and removes the folder.
class SlowPulseProxy {
 public:
  // REQUIRES: `delays` is not empty.
  SlowPulseProxy(const PulseServer& server, std::vector<std::chrono::milliseconds> delays);
  ~SlowPulseProxy();
  SlowPulseProxy(const SlowPulseProxy&) = delete;
  SlowPulseProxy& operator=(const SlowPulseProxy&) = delete;

  const std::string& address() const { return address_; }  // "unix:<folder>/native"

 private:
  void Accept();
  void Pump(int client, int server);

  std::string server_path_;
  std::vector<std::chrono::milliseconds> delays_;
  std::string folder_;
  std::string address_;
  int listener_ = -1;
  int stop_ = -1;  // an eventfd, signalled by the destructor
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;  // guarded by mutex_
};

// A stereo sine of `amplitude` at `hertz`, float32le at 48 kHz, played into `sink` by pacat until
// the object is destroyed (the signal loops). About a second of it waits in the server, so a
// daemon or player that the machine's load holds back plays no silence.
class SinePlayer {
 public:
  SinePlayer(const PulseServer& server, const std::string& sink, float amplitude,
             double hertz = 440.0);
  ~SinePlayer();

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;  // pacat's standard input
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

// Records `source` with parec (float32le, 48 kHz, stereo) for `seconds` from its first bytes (which
// it waits up to 5 s for) and returns the samples. `on_flowing`, when given, runs (on the calling
// thread) once the first bytes have arrived.
std::vector<float> RecordSource(const PulseServer& server, const std::string& source,
                                double seconds, const std::function<void()>& on_flowing = {});

// Peak and RMS of stereo samples in dB (-120 floor): the median over 100 ms windows.
struct MeasuredLevel {
  double peak_db = -120.0;
  double rms_db = -120.0;
};
MeasuredLevel Measure(const std::vector<float>& samples);

// The frequency of a sine in stereo samples at 48 kHz: 48,000 over the median distance between the
// left channel's rising passes through a band of +-0.05 (0 when there are fewer than two), so
// stretches of silence or a starved player do not move it.
double SineFrequency(const std::vector<float>& samples);

}  // namespace quarnelo::test
