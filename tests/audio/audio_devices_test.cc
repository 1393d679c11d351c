// The device layer against a private PulseAudio daemon: catalog, device capture and the monitor
// output, with real streams going through the server.
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/capture_ring.h"
#include "audio/devices.h"
#include "audio/source_audio.h"
#include "platform/pulse_audio.h"
#include "platform/thread.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/pulse_server.h"

namespace quarnelo::audio {
namespace {

using namespace std::chrono_literals;
using test::PulseServer;

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new test::PulseServerEnvironment);

PulseServer* Server() { return test::PulseServerEnvironment::server(); }

class AudioDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Server(), nullptr);
    ASSERT_TRUE(Server()->Pactl({"set-default-sink", "phones"}).ok);
    ASSERT_TRUE(Server()->Pactl({"set-default-source", "mic"}).ok);
  }
};

// Waits until `source` delivers sound (up to 20 s: an idle null sink wakes in its own time, and the
// player's stream starts in its own), then drains everything it holds every 10 ms, keeping what
// arrives after `settle` until `duration` more has passed.
std::vector<float> ReadSoundFor(AudioCaptureSource& source, std::chrono::milliseconds settle,
                                std::chrono::milliseconds duration) {
  std::vector<float> block(2 * 480);
  (void)test::Eventually(
      [&] {
        for (std::size_t n = 480; n == 480;) {
          n = source.Read(block.data(), 480);
          if (std::any_of(block.begin(), block.begin() + 2 * n, [](float x) { return std::abs(x) > 0.01f; })) {
            return true;
          }
        }
        return false;
      },
      20s);
  std::vector<float> kept;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < settle + duration) {
    const bool keep = std::chrono::steady_clock::now() - start >= settle;
    for (std::size_t n = 480; n == 480;) {
      n = source.Read(block.data(), 480);
      if (keep) kept.insert(kept.end(), block.begin(), block.begin() + 2 * n);
    }
    std::this_thread::sleep_for(10ms);
  }
  return kept;
}

// The last `seconds` of a stereo recording.
std::vector<float> Tail(const std::vector<float>& samples, double seconds) {
  const std::size_t keep = std::min(samples.size(), static_cast<std::size_t>(seconds * 96'000));
  return std::vector<float>(samples.end() - static_cast<std::ptrdiff_t>(keep), samples.end());
}

// Clients find the server at `address` for the duration of a scope.
class ServerAt {
 public:
  explicit ServerAt(const std::string& address) { ::setenv("PULSE_SERVER", address.c_str(), 1); }
  ~ServerAt() { ::setenv("PULSE_SERVER", Server()->address().c_str(), 1); }
};

// The daemon answers nobody (SIGSTOP) for the duration of a scope.
class PausedServer {
 public:
  PausedServer() { EXPECT_EQ(::kill(Server()->pid(), SIGSTOP), 0); }
  ~PausedServer() { ::kill(Server()->pid(), SIGCONT); }
};

// Waits (up to `limit`) until `done` holds; false when it never did.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Starts `capture` and waits for the end of the open its Start began; a failed Start is its own
// answer.
Status StartAndOpen(AudioCaptureSource& capture) {
  if (Status started = capture.Start(); started.failed()) return started;
  std::optional<Status> outcome;
  if (!WaitFor([&] { return (outcome = capture.OpenOutcome()).has_value(); })) {
    return Error("test.open_never_ended", "The open never ended", 0);
  }
  return *outcome;
}

// Opens `monitor`, asking again while its device still opens.
Status OpenMonitor(MonitorOutput& monitor) {
  Status opened;
  WaitFor([&] {
    opened = monitor.Open();
    return opened.ok() || opened.error().code != kMonitorOpeningCode;
  });
  return opened;
}

TEST_F(AudioDevicesTest, CatalogListsSinksThenInputsDefaultsFirst) {
  struct Case {
    DeviceKind filter;
    std::vector<std::string> ids;
  };
  const std::vector<std::string> outputs = {"system-output:phones", "system-output:speakers",
                                            "system-output:mic_feed"};
  const Case cases[] = {
      {DeviceKind::kNone, {outputs[0], outputs[1], outputs[2], "microphone:mic"}},
      {DeviceKind::kSystemOutput, outputs},
      {DeviceKind::kMicrophone, {"microphone:mic"}},
      {DeviceKind::kSource, {}},
      {static_cast<DeviceKind>(9), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.filter));
    Result<std::vector<AudioDeviceInfo>> listed = EnumerateAudioDevices(c.filter);
    ASSERT_FALSE(listed.failed()) << listed.error().code;
    std::vector<std::string> ids;
    for (const AudioDeviceInfo& info : *listed) ids.push_back(info.device_id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(AudioDevicesTest, CatalogEntryCarriesDescriptionProductAndFormat) {
  Result<std::vector<AudioDeviceInfo>> listed = EnumerateAudioDevices(DeviceKind::kNone);
  ASSERT_FALSE(listed.failed());
  ASSERT_EQ(listed->size(), 4u);
  const AudioDeviceInfo& phones = (*listed)[0];
  EXPECT_TRUE(phones.is_default);
  const AudioDeviceInfo& speakers = (*listed)[1];
  EXPECT_EQ(speakers.kind, DeviceKind::kSystemOutput);
  EXPECT_EQ(speakers.display_name, "Studio Speakers");
  EXPECT_EQ(speakers.detail, "Test Adapter");
  EXPECT_EQ(speakers.channels, 2u);
  EXPECT_EQ(speakers.sample_rate, 48000u);
  EXPECT_FALSE(speakers.is_default);
  EXPECT_TRUE(speakers.available);
  const AudioDeviceInfo& mic = (*listed)[3];
  EXPECT_EQ(mic.kind, DeviceKind::kMicrophone);
  EXPECT_EQ(mic.display_name, "Studio Mic");
  EXPECT_TRUE(mic.is_default);
}

TEST_F(AudioDevicesTest, ServerTextsAreCutOnACharacterBoundary) {
  // 700 two-byte characters: the cut falls inside one, which goes whole.
  std::string wordy;
  for (int i = 0; i < 700; ++i) wordy += "\xC3\xA9";
  const PulseServer::Output loaded = Server()->Pactl(
      {"load-module", "module-null-sink", "sink_name=wordy",
       "sink_properties='device.description=\"" + wordy + "\" device.product.name=\"" + wordy +
           "\"'"});
  ASSERT_TRUE(loaded.ok);
  Result<std::vector<AudioDeviceInfo>> listed = EnumerateAudioDevices(DeviceKind::kSystemOutput);
  (void)Server()->Pactl({"unload-module", loaded.text.substr(0, loaded.text.find('\n'))});
  ASSERT_FALSE(listed.failed());
  const auto found = std::find_if(listed->begin(), listed->end(), [](const AudioDeviceInfo& d) {
    return d.device_id == "system-output:wordy";
  });
  ASSERT_NE(found, listed->end());
  EXPECT_EQ(found->display_name, wordy.substr(0, kMaxTrackDisplayNameBytes));
  EXPECT_EQ(found->detail, wordy.substr(0, kMaxTrackDisplayNameBytes));
}

TEST_F(AudioDevicesTest, WithoutServerCatalogAndDevicesReportNoEnumerator) {
  ServerAt gone("unix:/nonexistent/quarnelo/native");
  Result<std::vector<AudioDeviceInfo>> listed = EnumerateAudioDevices(DeviceKind::kNone);
  ASSERT_TRUE(listed.failed());
  EXPECT_EQ(listed.error().code, "audio.no_enumerator");
  // A filter that lists nothing asks no server.
  EXPECT_FALSE(EnumerateAudioDevices(DeviceKind::kSource).failed());

  auto capture = CreateDeviceCapture(DeviceKind::kMicrophone, "mic");
  Status started = StartAndOpen(*capture);
  ASSERT_TRUE(started.failed());
  EXPECT_EQ(started.error().code, "audio.no_enumerator");

  auto monitor = CreateDeviceMonitorOutput();
  Status opened = OpenMonitor(*monitor);
  ASSERT_TRUE(opened.failed());
  EXPECT_EQ(opened.error().code, "audio.no_enumerator");
}

// A server that connects and then stops answering (a proxy lets the connect through and holds every
// later answer for a minute): the whole listing has one deadline, and what has not come by then
// adds nothing.
TEST_F(AudioDevicesTest, AListingOfAServerThatStopsAnsweringEndsWithinOneDeadline) {
  test::SlowPulseProxy proxy(*Server(), {0ms, 0ms, 60s});
  ServerAt silent(proxy.address());
  const auto began = std::chrono::steady_clock::now();
  Result<std::vector<AudioDeviceInfo>> listed = EnumerateAudioDevices(DeviceKind::kNone);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(listed.failed()) << listed.error().code;
  EXPECT_TRUE(listed->empty());
  // Three queries wait for the server: a listing that gave each a deadline of its own cannot end
  // sooner than three however idle the machine, and one deadline leaves a loaded machine another.
  EXPECT_LT(took, 2 * std::chrono::milliseconds(platform::kPulseDeadlineMs));
}

TEST_F(AudioDevicesTest, CaptureDeliversWhatIsPlayedIntoTheDevice) {
  struct Case {
    DeviceKind kind;
    std::string endpoint;
    std::string played_into;
    float amplitude;
    double peak_db;
    double rms_db;
  };
  const Case cases[] = {
      {DeviceKind::kSystemOutput, "speakers", "speakers", 0.5f, -6.02, -9.03},
      {DeviceKind::kMicrophone, "mic", "mic_feed", 0.25f, -12.04, -15.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    test::SinePlayer player(*Server(), c.played_into, c.amplitude);
    auto capture = CreateDeviceCapture(c.kind, c.endpoint);
    ASSERT_FALSE(StartAndOpen(*capture).failed());
    EXPECT_FALSE(capture->Start().failed()) << "a second start while running reopens nothing";
    const std::vector<float> samples = ReadSoundFor(*capture, 200ms, 500ms);
    ASSERT_GT(samples.size(), 2u * 4'800) << "at least 100 ms";
    const test::MeasuredLevel level = test::Measure(samples);
    EXPECT_NEAR(level.peak_db, c.peak_db, 0.5);
    EXPECT_NEAR(level.rms_db, c.rms_db, 0.5);
    EXPECT_EQ(capture->NativeFormat().channels, 2u);
    EXPECT_EQ(capture->NativeFormat().sample_rate, 48000u);
    EXPECT_GT(capture->FrameCount(), static_cast<std::uint64_t>(samples.size() / 2));
    EXPECT_TRUE(capture->IsHealthy());
    capture->Stop();
  }
}

// The longest run of frames whose both channels are exactly zero.
std::size_t LongestSilence(const std::vector<float>& samples) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    run = samples[i] == 0.0f && samples[i + 1] == 0.0f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// The level checks above rely on the player: a null sink that wakes late renders all the time it
// missed at once, and what the player had not queued yet is mixed as exact silence. A daemon held
// back 300 ms (as a loaded machine may) must leave the tone without a hole.
TEST_F(AudioDevicesTest, PlayedToneHasNoHoleWhenTheServerFallsBehind) {
  test::SinePlayer player(*Server(), "speakers", 0.5f);
  std::thread stall;
  const std::vector<float> heard =
      test::RecordSource(*Server(), "speakers.monitor", 1.5, [&] {
        stall = std::thread([] {
          std::this_thread::sleep_for(500ms);
          PausedServer paused;
          std::this_thread::sleep_for(300ms);
        });
      });
  if (stall.joinable()) stall.join();
  ASSERT_GT(heard.size(), 2u * 48'000);
  // Skip the start: the recording may begin before the tone does.
  const std::vector<float> tail(heard.begin() + 2 * 12'000, heard.end());
  EXPECT_LT(LongestSilence(tail), 48u);
  EXPECT_NEAR(test::Measure(tail).peak_db, -6.02, 0.5);
}

// Where the frame at 300 of a block lies in a sine of `hertz`, in frames modulo one period, from
// the samples 150 frames either side of it (clear of a crossfade at the block's start): with
// x = sin(p + w m) and y = sin(p - w m), x + y = 2 sin p cos w m and x - y = 2 cos p sin w m.
double SinePosition(const std::vector<float>& block, double hertz) {
  constexpr int kSpan = 150;
  const double step = 2.0 * M_PI * hertz / 48'000.0;
  const double x = block[2 * (300 + kSpan)];
  const double y = block[2 * (300 - kSpan)];
  return std::atan2((x + y) / std::cos(step * kSpan), (x - y) / std::sin(step * kSpan)) / step;
}

// A device track's delay stays within a block of where it started while the server stalls now and
// then (SIGSTOP): each stall starves the capture, and the audio it held back arrives late, all at
// once. The stalls are 800 ms apart, far beyond the reads within which the ring cuts what came late
// and takes a second underrun after that cut for a pattern of pauses and keeps a cushion for it
// (200 ms and 300 ms, RecurringServerPausesLoseNoSound): closer together, a loaded server that
// handed its backlog over late brought the next stall within that window and the delay grew by a
// stall on purpose. Each stall lasts until a read has come short and 50 ms more, so it starves the
// capture however deep the ring was when it began (on a loaded machine a fixed 100 ms sometimes
// did not), and begins only once the reads have gone 600 ms without coming short or cutting (a
// drop of the delay): a loaded machine's own underrun after a cut would otherwise make the next
// stall look like a pattern, and the ring would keep it as a cushion. The delay judged is the
// ring's own: the frames the reads had asked for before a block minus the place of the block in a
// 1 Hz sine played into the microphone (known modulo a second, more than the ring holds), that is
// the silence the ring played in place of audio less the audio it cut. It is counted in frames,
// not taken from the clock: a reader that wakes 200 ms late on a loaded machine finds the blocks
// it missed waiting, so the frames delivered by the time of its read run 200 ms ahead of the block
// read though the ring kept nothing too long, and a server that falls behind its clock moves them
// too. The reads and the stalls run on threads scheduled as the engine's audio threads are.
TEST_F(AudioDevicesTest, CaptureDelayHoldsAcrossServerStalls) {
  using Clock = std::chrono::steady_clock;
  constexpr double kHertz = 1.0;
  constexpr double kPeriod = 48'000.0 / kHertz;
  constexpr std::size_t kBlock = 480;
  constexpr int kStalls = 4;
  constexpr auto kBetween = 800ms;
  constexpr int kCalmBlocks = 60;  // reads without a short one or a cut before a stall
  constexpr int kAfter = 100;      // blocks read after the last stall; the last 50 are judged
  test::SinePlayer player(*Server(), "mic_feed", 0.5f, kHertz);
  auto capture = CreateDeviceCapture(DeviceKind::kMicrophone, "mic");
  ASSERT_FALSE(StartAndOpen(*capture).failed());
  // Written by the reader; the stalls watch `shorts` and the reader stops `kAfter` blocks after
  // `stalls_over`.
  std::atomic<bool> sounding{false};
  std::atomic<bool> gave_up{false};
  std::atomic<int> shorts{0};
  std::atomic<int> blocks_read{0};
  std::atomic<int> last_upset{0};  // the last read that came short or found the delay cut
  std::atomic<int> stalls_over{-1};
  int shorts_before = 0;
  std::size_t silence_before = 0;  // frames
  std::vector<double> delays;      // of the blocks read after the sine sounded; NaN: short
  std::vector<std::size_t> got;    // frames each of those returned
  std::vector<Clock::time_point> read_at;
  std::thread reader([&] {
    (void)platform::RaiseThreadForAudio();
    // Blocks read every 10 ms as the mix thread reads them, from the open until the sine sounds.
    // Any short read after the first full one may already have taught the ring a cushion.
    std::vector<float> block(2 * kBlock);
    bool any_full = false;
    const auto give_up = Clock::now() + 20s;
    auto next = Clock::now();
    for (;; next += 10ms) {
      if (Clock::now() > give_up) {
        gave_up = true;
        return;
      }
      std::this_thread::sleep_until(next);
      if (const std::size_t n = capture->Read(block.data(), kBlock); n < kBlock) {
        shorts_before += any_full ? 1 : 0;
        silence_before += any_full ? kBlock - n : 0;
        continue;
      }
      any_full = true;
      if (std::any_of(block.begin(), block.end(), [](float x) { return std::abs(x) > 0.01f; })) {
        break;
      }
    }
    sounding = true;
    const auto start = next + 10ms;  // the pace goes on
    double last_delay = std::nan("");
    for (int k = 0; stalls_over < 0 || k < stalls_over + kAfter; ++k) {
      std::this_thread::sleep_until(start + k * 10ms);
      read_at.push_back(Clock::now());
      got.push_back(capture->Read(block.data(), kBlock));
      const double asked = static_cast<double>(k) * kBlock;
      delays.push_back(got.back() == kBlock
                           ? std::fmod(asked - SinePosition(block, kHertz) + 10 * kPeriod, kPeriod)
                           : std::nan(""));
      if (got.back() < kBlock) {
        ++shorts;
        last_upset = k;
      } else {
        if (std::remainder(delays.back() - last_delay, kPeriod) < -100.0) last_upset = k;
        last_delay = delays.back();
      }
      ++blocks_read;
    }
  });
  std::vector<std::pair<Clock::time_point, Clock::time_point>> stall_times;
  int starved = 0;  // stalls in which a read came short
  std::thread stalls([&] {
    (void)platform::RaiseThreadForAudio();
    while (!sounding && !gave_up) std::this_thread::sleep_for(10ms);
    if (gave_up) return;
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < kStalls; ++i) {
      (void)WaitFor([&] { return blocks_read - last_upset >= kCalmBlocks; }, 5s);
      const auto begin = Clock::now();
      {
        PausedServer paused;
        const int before = shorts;
        const bool came_short = WaitFor([&] { return shorts > before; }, 2s);
        starved += came_short ? 1 : 0;
        std::this_thread::sleep_for(50ms);
      }
      stall_times.emplace_back(begin, Clock::now());
      std::this_thread::sleep_for(kBetween);
    }
    stalls_over = blocks_read.load();
  });
  stalls.join();
  reader.join();
  capture->Stop();
  ASSERT_FALSE(gave_up) << "the sine never sounded";
  EXPECT_EQ(starved, kStalls) << "a stall of 2 s must starve a ring of a second";
  const int blocks = static_cast<int>(delays.size());

  // The start: the median of the full blocks read before the first stall, the first five left
  // out. A loaded machine's reader or capture comes in bursts and may leave some of them short; a
  // few full ones still fix the delay, and the short ones count as unexplained below.
  ASSERT_FALSE(stall_times.empty());
  std::vector<double> before;
  for (int k = 5; k < blocks && read_at[k] < stall_times.front().first; ++k) {
    if (!std::isnan(delays[k])) before.push_back(delays[k]);
  }
  ASSERT_GE(before.size(), 5u) << "of the blocks read before the first stall";
  std::nth_element(before.begin(), before.begin() + before.size() / 2, before.end());
  const double start_delay = before[before.size() / 2];
  auto change = [&](double d) { return std::remainder(d - start_delay, kPeriod); };
  // A short read a stall explains: from its start until the first full read after it. Any other
  // shows a bursty capture or reader (a loaded machine); the ring may then keep a cushion on
  // purpose, at most the silence those reads played (it grows by no more than a read came
  // short), or, for a reader that woke later than the ring was deep, drop down to its target
  // depth, so the delay may move by up to the target and that silence too. On a quiet machine
  // there is no such read and the delay must come back to within what the ring keeps of what it
  // owes, below its target depth (a read and the largest piece lately pushed): a block, and a
  // piece (of a block and the few frames it may run over).
  int stalled = 0;
  int unexplained = shorts_before;
  std::size_t unexplained_silence = silence_before;  // frames
  std::size_t next_stall = 0;
  bool recovering = false;
  for (int k = 0; k < blocks; ++k) {
    for (; next_stall < stall_times.size() && read_at[k] >= stall_times[next_stall].first;
         ++next_stall) {
      recovering = true;
    }
    if (!std::isnan(delays[k])) {
      if (next_stall > 0 && read_at[k] > stall_times[next_stall - 1].second) recovering = false;
      continue;
    }
    if (recovering) {
      ++stalled;
    } else {
      ++unexplained;
      unexplained_silence += kBlock - got[k];
    }
  }
  const double allowed =
      2 * kBlock + 32.0 +
      (unexplained > 0 ? static_cast<double>(internal::CaptureRing::kTargetFrames +
                                             unexplained_silence)
                       : 0.0);
  // Half a second after the last stall, every block is within that of the start, but for the few
  // after a starved one, when the server may still be handing over what it held back.
  double worst = 0.0;
  int judged = 0;
  int last_short = 0;
  for (int k = 0; k < blocks; ++k) {
    if (std::isnan(delays[k])) {
      last_short = k;
    } else if (k >= stalls_over + kAfter / 2 && k >= last_short + 5) {
      ++judged;
      worst = std::max(worst, std::abs(change(delays[k])));
    }
  }
  EXPECT_GT(judged, 30);
  EXPECT_LE(worst, allowed) << stalled << " short reads in stalls, " << unexplained
                            << " outside them, which played " << unexplained_silence
                            << " frames of silence";
}

// A server that pauses over and over (100 ms every 150 ms) holds the sound back and hands it over
// late; a device track plays all of it, a little later, instead of a pause's worth of silence at
// every pause. Reads run every 10 ms from the open, as the mix's do, so the track also starts with
// the silence read while the idle sink woke. The reads and the pauses run on threads scheduled as
// the engine's audio threads are. Judged: the tone's RMS over the last 1.5 s of 3 s of pauses
// against the -9.03 dB it has (a pause lost at each would show some -10.8 dB), less what the ring
// is not meant to keep: a loaded machine still stretches a pause now and then (a pause thread
// woken 90 ms late, a server resumed 50 to 150 ms late), and the ring keeps the depth that the
// reads of its last settle window (200 ms) used, and cuts the rest once it has stayed late that
// long. So a delivery that falls further behind the reads than at any read of the settle window
// before costs that much, whatever came before: the delivery's lateness, the frames the reads
// have asked for less those the capture delivered, rising above its highest over the previous
// settle window of reads. Counting only the gaps longer than every earlier one missed that: a
// 150 ms gap a second after the ring had cut the depth an earlier 150 ms gap taught it cost 40 ms
// of silence, of which it excused nothing.
TEST_F(AudioDevicesTest, RecurringServerPausesLoseNoSound) {
  using Clock = std::chrono::steady_clock;
  test::SinePlayer player(*Server(), "speakers", 0.5f);
  auto capture = CreateDeviceCapture(DeviceKind::kSystemOutput, "speakers");
  ASSERT_FALSE(StartAndOpen(*capture).failed());
  std::vector<float> block(2 * 480);
  const auto give_up = Clock::now() + 20s;
  auto next = Clock::now();
  for (;; next += 10ms) {
    ASSERT_LT(Clock::now(), give_up) << "the tone never sounded";
    std::this_thread::sleep_until(next);
    if (capture->Read(block.data(), 480) == 480 &&
        std::any_of(block.begin(), block.end(), [](float x) { return std::abs(x) > 0.01f; })) {
      break;
    }
  }
  // What the ring holds now (the sink's start-up buffer, up to some 400 ms) would hide the first
  // pauses: take it at once, as a reader that woke late would, so that they starve the capture.
  while (capture->Read(block.data(), 480) == 480) {
  }
  std::atomic<bool> done{false};
  std::thread pauses([&] {
    (void)platform::RaiseThreadForAudio();
    while (!done) {
      {
        PausedServer paused;
        std::this_thread::sleep_for(100ms);
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  double energy = 0.0;
  std::size_t samples = 0;
  // The delivery's lateness at each of the last reads of a settle window, in frames. The window is
  // the documented 200 ms, not the ring's constant, so that a ring that cut sooner is not excused.
  constexpr std::size_t kSettleReads = 20;
  std::deque<long long> recent_lateness;
  long long unforeseen = 0;  // in the judged reads: frames the lateness rose above that window
  std::thread reader([&] {
    (void)platform::RaiseThreadForAudio();
    long long asked = 0;
    for (int k = 0; k < 300; ++k) {
      next += 10ms;
      std::this_thread::sleep_until(next);
      asked += 480;
      const long long lateness = asked - static_cast<long long>(capture->FrameCount());
      if (k >= 150 && !recent_lateness.empty()) {
        const long long before = *std::max_element(recent_lateness.begin(), recent_lateness.end());
        unforeseen += std::max(0LL, lateness - before);
      }
      recent_lateness.push_back(lateness);
      if (recent_lateness.size() > kSettleReads) recent_lateness.pop_front();
      capture->Read(block.data(), 480);  // a short read is zero-filled: silence played
      if (k < 150) continue;
      for (float x : block) energy += static_cast<double>(x) * x;
      samples += block.size();
    }
  });
  reader.join();
  done = true;
  pauses.join();
  capture->Stop();
  const double rms_db = 10.0 * std::log10(energy / static_cast<double>(samples) + 1e-12);
  const double kept = std::max(0.1, 1.0 - static_cast<double>(unforeseen) / (150.0 * 480.0));
  EXPECT_LE(rms_db, -9.03 + 0.5);
  EXPECT_GE(rms_db, -9.03 - 0.5 + 10.0 * std::log10(kept))
      << static_cast<double>(unforeseen) / 48.0
      << " ms of lateness beyond the settle window's before it";
}

TEST_F(AudioDevicesTest, CaptureOfAnythingButADeviceNameFailsAsGone) {
  struct Case {
    DeviceKind kind;
    std::string name;
    int pulse_error;
  };
  const Case cases[] = {
      {DeviceKind::kSystemOutput, "no_such_sink", PA_ERR_NOENTITY},
      {DeviceKind::kMicrophone, "no_such_source", PA_ERR_NOENTITY},
      {DeviceKind::kMicrophone, "mic'; rm -rf / #", PA_ERR_INVALID},  // only ever a name
      // What the server would also answer for: an index, a default alias, a sink's monitor taken
      // as an input. Each would record a device that another track may already record.
      {DeviceKind::kMicrophone, "0", PA_ERR_NOENTITY},
      {DeviceKind::kSystemOutput, "0", PA_ERR_NOENTITY},
      {DeviceKind::kMicrophone, "@DEFAULT_SOURCE@", PA_ERR_NOENTITY},
      {DeviceKind::kMicrophone, "@DEFAULT_MONITOR@", PA_ERR_NOENTITY},
      {DeviceKind::kSystemOutput, "@DEFAULT_SINK@", PA_ERR_NOENTITY},
      {DeviceKind::kMicrophone, "phones.monitor", PA_ERR_NOENTITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = CreateDeviceCapture(c.kind, c.name);
    Status started = StartAndOpen(*capture);
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().code, "audio.device_gone");
    EXPECT_EQ(started.error().message, "That audio device is no longer available");
    EXPECT_EQ(started.error().win32, static_cast<std::uint32_t>(c.pulse_error));
    std::vector<float> block(2 * 480, 1.0f);
    EXPECT_EQ(capture->Read(block.data(), 480), 0u);
    EXPECT_EQ(block[0], 0.0f);
  }
}

TEST_F(AudioDevicesTest, VanishedDeviceStopsDeliveringOnce) {
  quarnelo::testing::CapturedLog log;
  const PulseServer::Output loaded = Server()->Pactl(
      {"load-module", "module-null-sink", "sink_name=brief", "rate=48000", "channels=2"});
  ASSERT_TRUE(loaded.ok);
  auto capture = CreateDeviceCapture(DeviceKind::kSystemOutput, "brief");
  ASSERT_FALSE(StartAndOpen(*capture).failed());
  ASSERT_TRUE(Server()->Pactl({"unload-module", loaded.text.substr(0, loaded.text.find('\n'))}).ok);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (capture->IsHealthy() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(capture->IsHealthy()) << "the server must not move the stream elsewhere";
  EXPECT_EQ(capture->LastError(), "The audio device stopped delivering");
  capture->Stop();
  EXPECT_EQ(capture->LastError(), "The audio device stopped delivering");
  EXPECT_EQ(log.Events("capture_failed").size(), 1u);
}

TEST_F(AudioDevicesTest, MonitorPlaysOnTheDefaultSinkAndDropsWhatDoesNotFit) {
  quarnelo::testing::CapturedLog log;
  auto monitor = CreateDeviceMonitorOutput();
  ASSERT_FALSE(OpenMonitor(*monitor).failed());
  EXPECT_TRUE(monitor->IsOpen());
  EXPECT_FALSE(monitor->Open().failed());
  const auto opened = log.Events("monitor_open");
  ASSERT_EQ(opened.size(), 1u);
  const std::size_t buffer_frames = opened[0]["fields"]["buffer_frames"].get<std::size_t>();
  ASSERT_GE(buffer_frames, 4'800u);

  std::vector<float> block(2 * 480);
  std::thread feeder;
  std::atomic<bool> stop{false};
  // Fed as the engine's mix thread feeds it: raised, and by the clock, so a late wake is made up
  // by the next writes. A plain thread sleeping 10 ms between blocks writes slower than the
  // device plays on a loaded machine, and the server then waits to refill the whole buffer
  // before it plays again: silence the monitor is not to blame for.
  feeder = std::thread([&] {
    (void)platform::RaiseThreadForAudio();
    std::uint64_t frame = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      for (std::size_t i = 0; i < 480; ++i, ++frame) {
        block[2 * i] = block[2 * i + 1] =
            0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(frame) / 48000.0));
      }
      monitor->Write(block.data(), 480);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(300ms);
  const std::vector<float> heard = test::RecordSource(*Server(), "phones.monitor", 1.5);
  const std::vector<float> elsewhere = test::RecordSource(*Server(), "speakers.monitor", 1.0);
  stop.store(true);
  feeder.join();
  ASSERT_GT(heard.size(), 2u * 24'000);
  EXPECT_NEAR(test::Measure(Tail(heard, 0.5)).peak_db, -6.02, 0.5);
  EXPECT_LT(test::Measure(elsewhere).peak_db, -100.0);

  // A write of a whole second queues what the device buffer has room for and drops the rest: at
  // most buffer_frames frames of it are ever played.
  std::vector<float> flood(2 * 48'000, 0.1f);
  const std::vector<float> played = test::RecordSource(
      *Server(), "phones.monitor", 1.5, [&] { monitor->Write(flood.data(), 48'000); });
  std::size_t flood_frames = 0;
  for (std::size_t i = 0; i + 1 < played.size(); i += 2) {
    flood_frames += std::fabs(played[i] - 0.1f) < 1e-3f && std::fabs(played[i + 1] - 0.1f) < 1e-3f;
  }
  EXPECT_GT(flood_frames, 0u);
  EXPECT_LE(flood_frames, buffer_frames);
  monitor->Close();
  EXPECT_FALSE(monitor->IsOpen());
  monitor->Close();
}

TEST_F(AudioDevicesTest, MonitorWithoutSinkIsUnavailableUntilClosed) {
  const PulseServer::Output modules = Server()->Pactl({"list", "short", "modules"});
  ASSERT_TRUE(modules.ok);
  // Unload every null sink (and the remapped input on top of one), then bring them back.
  std::vector<std::string> unloaded;
  std::size_t at = 0;
  while (at < modules.text.size()) {
    const std::size_t end = modules.text.find('\n', at);
    const std::string line = modules.text.substr(at, end - at);
    at = end == std::string::npos ? modules.text.size() : end + 1;
    if (line.find("module-null-sink") != std::string::npos ||
        line.find("module-remap-source") != std::string::npos) {
      unloaded.push_back(line.substr(0, line.find('\t')));
    }
  }
  for (auto it = unloaded.rbegin(); it != unloaded.rend(); ++it) {
    ASSERT_TRUE(Server()->Pactl({"unload-module", *it}).ok);
  }
  auto monitor = CreateDeviceMonitorOutput();
  Status first = OpenMonitor(*monitor);
  ASSERT_TRUE(first.failed());
  EXPECT_EQ(first.error().code, "audio.no_render_device");
  EXPECT_EQ(first.error().message, "This machine has no playback device to monitor through");
  Status again = monitor->Open();
  ASSERT_TRUE(again.failed());
  EXPECT_EQ(again.error().code, "audio.monitor_unavailable");
  EXPECT_EQ(again.error().message, "This machine has no playback device to monitor through");
  EXPECT_EQ(again.error().win32, 0u);

  ASSERT_TRUE(Server()->LoadDeviceModules());
  ASSERT_TRUE(Server()->Pactl({"set-default-sink", "phones"}).ok);
  monitor->Close();
  EXPECT_FALSE(OpenMonitor(*monitor).failed()) << "after Close the device is tried again";
  monitor->Close();
}

TEST_F(AudioDevicesTest, AnOpenHasOneDeadlineForAllItsSteps) {
  // An open takes four round trips: two to connect, then the device (or the default sink), then the
  // stream. At 0.2 s each it succeeds. With the connect let through at once and the other two at
  // 1.2 s each, each step fits in the 2 s deadline on its own but the whole open does not, and the
  // deadline falls in the device or the stream step (one code for both) with about 2 s of slack
  // for a loaded machine: a slow connect would leave it little, and a connect that runs out of time
  // reports the connect's code.
  struct Case {
    std::string name;
    std::vector<std::chrono::milliseconds> delays;
    std::string capture_code;  // empty: opens
    std::string monitor_code;
  };
  const Case cases[] = {
      {"every round trip 0.2 s", {200ms}, "", ""},
      {"device and stream 1.2 s each", {0ms, 0ms, 1200ms}, "audio.start_failed",
       "audio.render_start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SlowPulseProxy proxy(*Server(), c.delays);
    ServerAt slow(proxy.address());
    auto capture = CreateDeviceCapture(DeviceKind::kMicrophone, "mic");
    const Status captured = StartAndOpen(*capture);
    auto monitor = CreateDeviceMonitorOutput();
    const Status monitored = OpenMonitor(*monitor);
    capture->Stop();
    monitor->Close();
    const std::pair<const Status*, std::string> outcomes[] = {{&captured, c.capture_code},
                                                              {&monitored, c.monitor_code}};
    for (const auto& [status, code] : outcomes) {
      EXPECT_EQ(status->failed() ? status->error().code : "", code);
      if (status->failed()) {
        EXPECT_EQ(status->error().win32, static_cast<std::uint32_t>(PA_ERR_TIMEOUT));
      }
    }
  }
}

// A server that answers nobody for longer than one deadline and less than two, as a live server on
// a loaded machine may: the opens begun meanwhile run off their callers' threads, so each tries its
// connection once more and gets the server's real answer instead of reporting it missing.
TEST_F(AudioDevicesTest, AnOpenWaitsOutAServerSlowerThanOneDeadline) {
  auto capture = CreateDeviceCapture(DeviceKind::kMicrophone, "mic");
  auto monitor = CreateDeviceMonitorOutput();
  {
    PausedServer paused;
    ASSERT_FALSE(capture->Start().failed());
    const Status opening = monitor->Open();
    ASSERT_TRUE(opening.failed());
    EXPECT_EQ(opening.error().code, kMonitorOpeningCode);
    std::this_thread::sleep_for(std::chrono::milliseconds(platform::kPulseDeadlineMs) + 1s);
  }
  std::optional<Status> captured;
  ASSERT_TRUE(WaitFor([&] { return (captured = capture->OpenOutcome()).has_value(); }));
  const Status monitored = OpenMonitor(*monitor);
  EXPECT_FALSE(captured->failed()) << captured->error().code;
  EXPECT_FALSE(monitored.failed()) << monitored.error().code;
  capture->Stop();
  monitor->Close();
}

// The engine as the application builds it, on this daemon's devices, with a track per kind.
struct DeviceEngine {
  DeviceEngine()
      : engine(mixer, nullptr, [] {
          AudioEngineHooks hooks;
          hooks.device_captures = DeviceCaptures();
          hooks.monitor_outputs = [] { return CreateDeviceMonitorOutput(); };
          return hooks;
        }()) {
    engine.SetMixSink([this](const AudioMixBlock&) { blocks.fetch_add(1); });
  }
  ~DeviceEngine() { engine.Stop(); }

  std::string Add(DeviceKind kind, const std::string& device_id) {
    Result<MixerTrack> added = mixer.AddTrack(kind, device_id, device_id);
    EXPECT_TRUE(added.ok()) << device_id;
    return added.ok() ? added->track_id : "";
  }
  bool SetMonitoring(const std::string& id, MonitoringMode mode) {
    return mixer.UpdateTrack(id, {false, 0, false, false, true, mode}).ok();
  }
  std::optional<MixerTrack> Track(const std::string& id) {
    for (MixerTrack& track : mixer.Snapshot().tracks) {
      if (track.track_id == id) return track;
    }
    return std::nullopt;
  }
  // Waits until `count` more blocks have been mixed.
  bool AwaitBlocks(int count) {
    const int target = blocks.load() + count;
    return WaitFor([&] { return blocks.load() >= target; });
  }

  AudioMixer mixer;
  std::atomic<int> blocks{0};
  AudioEngine engine;
};

TEST_F(AudioDevicesTest, AServerThatAnswersNobodyCostsTheOtherTracksNoBlock) {
  quarnelo::testing::CapturedLog log;
  test::SinePlayer player(*Server(), "speakers", 0.5f);
  SourceAudioRegistry::Instance().GetOrCreate("clip");
  DeviceEngine rig;
  const std::string speakers = rig.Add(DeviceKind::kSystemOutput, "system-output:speakers");
  const std::string clip = rig.Add(DeviceKind::kSource, "source:clip");
  ASSERT_TRUE(rig.engine.Start().ok());
  ASSERT_TRUE(WaitFor([&] { return rig.Track(speakers)->frames_captured > 0; }));

  const int blocks_before = rig.blocks.load();
  const auto before = std::chrono::steady_clock::now();
  {
    PausedServer paused;
    // A track added and monitoring switched on while the server answers nobody: both opens give
    // up at the deadline of their second try, and the track and the monitor say why.
    const std::string mic = rig.Add(DeviceKind::kMicrophone, "microphone:mic");
    ASSERT_TRUE(rig.SetMonitoring(clip, MonitoringMode::kMonitorOnly));
    ASSERT_TRUE(WaitFor([&] {
      return !rig.Track(mic)->last_error.empty() && !log.Events("monitor_unavailable").empty();
    }));
    EXPECT_EQ(rig.Track(mic)->last_error, "The audio endpoint enumerator could not be created");
    EXPECT_FALSE(rig.Track(mic)->capturing);
    EXPECT_EQ(log.Events("monitor_unavailable")[0]["fields"]["error"],
              "The audio endpoint enumerator could not be created");
    // Tracks and monitoring that go away while their opens still wait are let go at once.
    ASSERT_TRUE(rig.SetMonitoring(clip, MonitoringMode::kOff));
    ASSERT_TRUE(rig.AwaitBlocks(2));
    ASSERT_TRUE(rig.SetMonitoring(clip, MonitoringMode::kMonitorOnly));
    const std::string phones = rig.Add(DeviceKind::kSystemOutput, "system-output:phones");
    ASSERT_TRUE(rig.AwaitBlocks(2));
    EXPECT_TRUE(rig.mixer.RemoveTrack(phones));
    ASSERT_TRUE(rig.SetMonitoring(clip, MonitoringMode::kOff));
    ASSERT_TRUE(rig.AwaitBlocks(2));
  }
  const double elapsed_blocks =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count() * 100.0;
  const int mixed = rig.blocks.load() - blocks_before;
  rig.engine.Stop();
  SourceAudioRegistry::Instance().Remove("clip");
  EXPECT_TRUE(log.Events("mixer_behind").empty()) << "the mix waited for the server";
  EXPECT_NEAR(mixed, elapsed_blocks, 3.0);
  EXPECT_EQ(log.Events("track_running").size(), 2u) << "the speakers and the clip";
}

// Not in the default run, since it keeps every core busy for 20 s: run it with
//   scripts/test-audio-load.sh
// It needs real-time scheduling (root, CAP_SYS_NICE or an RLIMIT_RTPRIO above 0) and is skipped
// without it.
TEST_F(AudioDevicesTest, DISABLED_UnderFullLoadTheMixSkipsNoBlock) {
  quarnelo::testing::CapturedLog log;
  test::SinePlayer speakers_player(*Server(), "speakers", 0.5f);
  test::SinePlayer mic_player(*Server(), "mic_feed", 0.25f);
  DeviceEngine rig;
  const std::string speakers = rig.Add(DeviceKind::kSystemOutput, "system-output:speakers");
  const std::string mic = rig.Add(DeviceKind::kMicrophone, "microphone:mic");
  ASSERT_TRUE(rig.SetMonitoring(mic, MonitoringMode::kMonitorAndOutput));
  ASSERT_TRUE(rig.engine.Start().ok());
  ASSERT_TRUE(WaitFor([&] {
    return rig.Track(speakers)->frames_captured > 0 && rig.Track(mic)->frames_captured > 0;
  }));
  // What the mix and capture threads got, asked the way they ask.
  platform::AudioThreadScheduling scheduling;
  std::thread([&scheduling] { scheduling = platform::RaiseThreadForAudio(); }).join();
  if (scheduling.kind != platform::AudioThreadScheduling::Kind::kRealtime) {
    GTEST_SKIP() << "the audio threads cannot get real-time scheduling here";
  }

  // Four busy threads per core, at the mix thread's former priority.
  std::atomic<bool> busy{true};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < 4 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
    load.emplace_back([&busy] {
      volatile std::uint64_t spin = 0;
      while (busy.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
  const int blocks_before = rig.blocks.load();
  const auto before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(20s);
  const double elapsed_blocks =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count() * 100.0;
  const int mixed = rig.blocks.load() - blocks_before;
  busy.store(false);
  for (std::thread& thread : load) thread.join();
  rig.engine.Stop();
  EXPECT_TRUE(log.Events("mixer_behind").empty());
  EXPECT_NEAR(mixed, elapsed_blocks, 3.0);
  EXPECT_TRUE(rig.Track(speakers)->capturing);
  EXPECT_TRUE(rig.Track(mic)->capturing);
}

}  // namespace
}  // namespace quarnelo::audio
