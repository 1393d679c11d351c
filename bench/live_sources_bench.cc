// Costs of the live capture sources at 1080p, each next to the bare library call it wraps, in
// the same run:
//   - a monitor grab through to the upload against a bare MIT-SHM GetImage of the same area (on
//     an Xvfb the bench starts, each iteration damaging the screen first);
//   - a YUYV camera frame through to the upload against its sws_scale, and an NV12 capture-card
//     frame against a memcpy of its bytes (a scripted V4L2 device that copies nothing);
//   - an H.264 file played on a clock that never waits, process CPU per picture, against the
//     ffmpeg program's CPU per picture decoding the same file to BGRA (counters "cpu_ms_per_frame",
//     "ffmpeg_cpu_ms_per_frame" and their "ratio");
//   - premultiplying a stinger picture against a memcpy of it.
// Every time reported is CPU time, not wall time, so that a busy machine distorts the pairs less:
// the source's threads (the bench thread's own polling left out, its uploading call kept) and,
// for the screen, the X server's CPU time as well. Compare the pairs of one run, not runs.
#include <benchmark/benchmark.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "capture/camera_sources.h"
#include "capture/media_sources.h"
#include "capture/bgra_rows.h"
#include "capture/screen_sources.h"
#include "platform/render_device.h"
#include "platform/video_device.h"
#include "platform/x11.h"
#include "support/xvfb.h"

extern char** environ;

namespace quarnelo::capture {
namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kBgraBytes = std::size_t{kWidth} * kHeight * 4;
constexpr int kWarmUpFrames = 5;

std::unique_ptr<platform::RenderDevice> Device() {
  auto device = platform::RenderDevice::Create({1, false});
  return device.ok() ? std::move(device).value() : nullptr;
}

double CpuSeconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU time of one frame through a source: the process's CPU time, less the bench thread's
// (which only polls), plus the CPU time of the bench thread's call that uploaded the picture;
// `extra` adds another process's (the X server's) CPU time.
class FrameCpu {
 public:
  explicit FrameCpu(pid_t extra = 0) {
    if (extra > 0 && ::clock_getcpuclockid(extra, &extra_clock_) == 0) has_extra_ = true;
  }
  void Begin() {
    process_ = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    thread_ = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    extra_ = has_extra_ ? CpuSeconds(extra_clock_) : 0;
  }
  // Polls CurrentFrame until the source uploaded one more picture than `before`; false after 10 s.
  bool AwaitUpload(CaptureSource& source, std::uint64_t before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const double call_start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      (void)source.CurrentFrame();
      if (source.FrameCount() > before) {
        upload_ = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - call_start;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }
  double End() const {
    const double others = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_) -
                          (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread_);
    return others + upload_ + (has_extra_ ? CpuSeconds(extra_clock_) - extra_ : 0);
  }

 private:
  clockid_t extra_clock_{};
  bool has_extra_ = false;
  double process_ = 0, thread_ = 0, extra_ = 0, upload_ = 0;
};

// Times frames through a started `source`, each one asked for by `next` (damage, a released
// buffer), after a few untimed ones that make the buffers the later ones reuse. Stops the source.
template <typename Next>
void TimeFrames(benchmark::State& state, CaptureSource& source, FrameCpu& cpu, Next next) {
  for (int i = 0; i < kWarmUpFrames; ++i) {
    const std::uint64_t before = source.FrameCount();
    next();
    if (!cpu.AwaitUpload(source, before)) return state.SkipWithError("no first pictures");
  }
  for (auto _ : state) {
    const std::uint64_t before = source.FrameCount();
    cpu.Begin();
    next();
    if (!cpu.AwaitUpload(source, before)) return state.SkipWithError("no picture");
    state.SetIterationTime(cpu.End());
  }
  source.Stop();
}

// ---------------------------------------------------------------------------------------------
// Screen

// The tests' Xvfb with one 1080p screen, started on first use and ended at exit.
test::Xvfb* BenchXvfb() {
  static const std::unique_ptr<test::Xvfb> server = test::Xvfb::Start(static_cast<int>(kWidth), static_cast<int>(kHeight));
  return server.get();
}

// A client that damages the screen: each call fills a small rectangle in the next grey.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    auto opened = platform::x11::Connection::Open(display);
    if (opened.failed()) return;
    x_ = std::move(opened).value();
    gc_ = xcb_generate_id(x_->get());
    xcb_create_gc(x_->get(), gc_, x_->root(), 0, nullptr);
  }
  bool ok() const { return x_ != nullptr; }
  platform::x11::Connection& connection() { return *x_; }
  void Damage() {
    const std::uint32_t colour = (++shade_ & 0xFF) * 0x010101u;
    xcb_change_gc(x_->get(), gc_, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t rectangle{100, 100, 8, 8};
    xcb_poly_fill_rectangle(x_->get(), x_->root(), gc_, 1, &rectangle);
    xcb_flush(x_->get());
  }

 private:
  std::unique_ptr<platform::x11::Connection> x_;
  xcb_gcontext_t gc_ = 0;
  std::uint32_t shade_ = 0;
};

void BM_ShmGetImage1080p(benchmark::State& state) {
  test::Xvfb* server = BenchXvfb();
  if (server == nullptr) return state.SkipWithError("no Xvfb");
  Painter painter(server->display());
  if (!painter.ok()) return state.SkipWithError("no Xvfb");
  xcb_connection_t* c = painter.connection().get();
  const int fd = ::memfd_create("bench-shm", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kBgraBytes)) != 0) return state.SkipWithError("no memfd");
  void* memory = ::mmap(nullptr, kBgraBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const xcb_shm_seg_t segment = xcb_generate_id(c);
  xcb_shm_attach_fd(c, segment, fd, 0);  // XCB closes fd
  clockid_t server_clock{};
  if (::clock_getcpuclockid(server->pid(), &server_clock) != 0) return state.SkipWithError("no server clock");
  for (auto _ : state) {
    const double start = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) + CpuSeconds(server_clock);
    painter.Damage();
    auto reply = painter.connection().Await<xcb_shm_get_image_reply_t>(
        xcb_shm_get_image(c, painter.connection().root(), 0, 0, kWidth, kHeight, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          segment, 0)
            .sequence);
    if (!reply) return state.SkipWithError("ShmGetImage failed");
    benchmark::DoNotOptimize(memory);
    state.SetIterationTime(CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) + CpuSeconds(server_clock) - start);
  }
  xcb_shm_detach(c, segment);
  ::munmap(memory, kBgraBytes);
}
BENCHMARK(BM_ShmGetImage1080p)->Unit(benchmark::kMillisecond)->UseManualTime();

std::string FirstMonitor(platform::x11::Connection& x) {
  auto monitors = platform::x11::ReadMonitors(x);
  return monitors.ok() && !monitors.value().empty() ? monitors.value().front().name : std::string();
}

void BM_MonitorGrabToUpload1080p(benchmark::State& state) {
  test::Xvfb* server = BenchXvfb();
  if (server == nullptr) return state.SkipWithError("no Xvfb");
  Painter painter(server->display());
  if (!painter.ok()) return state.SkipWithError("no Xvfb");
  auto device = Device();
  auto source = CreateScreenCaptureSource("monitor:" + FirstMonitor(painter.connection()), {server->display(), true});
  if (!device || source.failed() || source.value()->Start(device.get(), &device->context()).failed()) {
    return state.SkipWithError("the monitor source could not start");
  }
  FrameCpu cpu(server->pid());
  TimeFrames(state, *source.value(), cpu, [&] { painter.Damage(); });
}
BENCHMARK(BM_MonitorGrabToUpload1080p)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---------------------------------------------------------------------------------------------
// Cameras

// A streaming V4L2 device whose buffers all hold the same picture from the start: each DQBUF
// hands out the oldest queued buffer once the bench released a frame, and copies nothing.
class PresetVideoDevice final : public platform::VideoDevice {
 public:
  PresetVideoDevice(std::uint32_t fourcc, std::vector<std::uint8_t> picture, int frames_fd)
      : fourcc_(fourcc), picture_(std::move(picture)), frames_fd_(frames_fd) {}

  int Ioctl(unsigned long request, void* argument) override {
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* caps = static_cast<v4l2_capability*>(argument);
        *caps = {};
        caps->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* interval = static_cast<v4l2_frmivalenum*>(argument);
        if (interval->index > 0) return -EINVAL;
        interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        interval->discrete = {1, 60};
        return 0;
      }
      case VIDIOC_G_FMT: {
        v4l2_pix_format& pix = static_cast<v4l2_format*>(argument)->fmt.pix;
        pix = {};
        pix.pixelformat = fourcc_;
        pix.width = kWidth;
        pix.height = kHeight;
        pix.colorspace = V4L2_COLORSPACE_REC709;
        return 0;
      }
      case VIDIOC_G_PARM: static_cast<v4l2_streamparm*>(argument)->parm.capture.timeperframe = {1, 60}; return 0;
      case VIDIOC_S_FMT:
      case VIDIOC_S_PARM:
      case VIDIOC_STREAMON:
      case VIDIOC_STREAMOFF: return 0;
      case VIDIOC_REQBUFS: {
        const std::uint32_t count = static_cast<v4l2_requestbuffers*>(argument)->count;
        buffers_.assign(count, picture_);
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        buffer->length = static_cast<std::uint32_t>(picture_.size());
        buffer->m.offset = buffer->index;
        return 0;
      }
      case VIDIOC_QBUF: queued_.push_back(static_cast<v4l2_buffer*>(argument)->index); return 0;
      case VIDIOC_DQBUF: {
        std::uint64_t one = 0;
        if (queued_.empty() || ::read(frames_fd_, &one, sizeof one) != sizeof one) return -EAGAIN;
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        buffer->index = queued_.front();
        buffer->bytesused = static_cast<std::uint32_t>(picture_.size());
        queued_.pop_front();
        return 0;
      }
      default: return -ENOTTY;
    }
  }
  int PollFd() const override { return frames_fd_; }
  void* Map(std::size_t, std::uint32_t offset) override { return buffers_.at(offset).data(); }

 private:
  const std::uint32_t fourcc_;
  const std::vector<std::uint8_t> picture_;
  const int frames_fd_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::deque<std::uint32_t> queued_;
};

class PresetOpener final : public platform::VideoDeviceOpener {
 public:
  PresetOpener(std::uint32_t fourcc, std::vector<std::uint8_t> picture)
      : fourcc_(fourcc), picture_(std::move(picture)), frames_fd_(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~PresetOpener() override { ::close(frames_fd_); }
  Result<std::unique_ptr<platform::VideoDevice>> Open(const std::string&) override {
    return std::unique_ptr<platform::VideoDevice>(new PresetVideoDevice(fourcc_, picture_, frames_fd_));
  }
  // Lets the device deliver one more buffer.
  void Release() {
    const std::uint64_t one = 1;
    (void)!::write(frames_fd_, &one, sizeof one);
  }

 private:
  const std::uint32_t fourcc_;
  const std::vector<std::uint8_t> picture_;
  const int frames_fd_;
};

std::vector<std::uint8_t> Gradient(std::size_t bytes) {
  std::vector<std::uint8_t> picture(bytes);
  for (std::size_t i = 0; i < bytes; ++i) picture[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  return picture;
}

void RunCameraFrames(benchmark::State& state, const std::string& source_id, std::uint32_t fourcc, std::size_t bytes) {
  PresetOpener opener(fourcc, Gradient(bytes));
  auto device = Device();
  auto source = source_id.starts_with("camera:") ? CreateCameraSource(source_id, &opener)
                                                 : CreateCaptureCardSource(source_id, &opener);
  if (!device || source.failed()) return state.SkipWithError("no source");
  if (Status started = source.value()->Start(device.get(), &device->context()); started.failed()) {
    return state.SkipWithError(started.error().code.c_str());
  }
  FrameCpu cpu;
  TimeFrames(state, *source.value(), cpu, [&] { opener.Release(); });
}

// CPU time of each iteration of a single-threaded loop.
template <typename Body>
void TimeCpu(benchmark::State& state, Body body) {
  for (auto _ : state) {
    const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    body();
    state.SetIterationTime(CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start);
  }
}

void BM_CameraYuyvFrame1080p(benchmark::State& state) {
  RunCameraFrames(state, "camera:/dev/video-bench", V4L2_PIX_FMT_YUYV, std::size_t{kWidth} * kHeight * 2);
}
BENCHMARK(BM_CameraYuyvFrame1080p)->Unit(benchmark::kMillisecond)->UseManualTime();

// The conversion the camera source makes, alone: same formats, matrix and range.
void BM_SwsScaleYuyv1080p(benchmark::State& state) {
  const std::vector<std::uint8_t> picture = Gradient(std::size_t{kWidth} * kHeight * 2);
  std::vector<std::uint8_t> out(kBgraBytes);
  SwsContext* scaler = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUYV422, kWidth, kHeight, AV_PIX_FMT_BGRA,
                                      SWS_BICUBIC, nullptr, nullptr, nullptr);
  sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_ITU709), 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                           1 << 16, 1 << 16);
  const std::uint8_t* planes[4] = {picture.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(kWidth * 2), 0, 0, 0};
  std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dst_strides[4] = {static_cast<int>(kWidth * 4), 0, 0, 0};
  TimeCpu(state, [&] {
    sws_scale(scaler, planes, strides, 0, kHeight, dst, dst_strides);
    benchmark::DoNotOptimize(out.data());
  });
  sws_freeContext(scaler);
}
BENCHMARK(BM_SwsScaleYuyv1080p)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_CaptureCardNv12Frame1080p(benchmark::State& state) {
  RunCameraFrames(state,
                  "capture-card:device=%2Fdev%2Fvideo-bench&width=1920&height=1080&fps_n=60&fps_d=1&format=nv12"
                  "&range=limited",
                  V4L2_PIX_FMT_NV12, std::size_t{kWidth} * kHeight * 3 / 2);
}
BENCHMARK(BM_CaptureCardNv12Frame1080p)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_MemcpyNv12Frame1080p(benchmark::State& state) {
  std::vector<std::uint8_t> from = Gradient(std::size_t{kWidth} * kHeight * 3 / 2), to(from.size());
  TimeCpu(state, [&] {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_MemcpyNv12Frame1080p)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---------------------------------------------------------------------------------------------
// Media file

double ProcessCpuMs() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) * 1e3; }

double ChildCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// A clock that is always at the due time: every picture is stored as soon as it is decoded. It
// notes the process CPU time at each picture's wait.
class NoWaitClock final : public MediaClock {
 public:
  TimePoint Now() const override { return TimePoint{} + std::chrono::nanoseconds(now_.load()); }
  bool WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint deadline,
                 const std::function<bool()>& done) override {
    now_ = std::max(now_.load(), deadline.time_since_epoch().count());
    {
      std::lock_guard guard(mutex_);
      cpu_ms_.push_back(ProcessCpuMs());
    }
    cv_.notify_all();
    return done();
  }
  // The CPU times of the first `count` pictures, once that many were due (empty after 60 s).
  std::vector<double> AwaitPictures(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return cpu_ms_.size() >= count; });
    return cpu_ms_.size() >= count ? std::vector<double>(cpu_ms_.begin(), cpu_ms_.begin() + count)
                                   : std::vector<double>();
  }

 private:
  std::atomic<std::int64_t> now_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<double> cpu_ms_;
};

// The ffmpeg program's CPU time (user and system) for `arguments`, or -1.
double ProgramCpuMs(const std::string& arguments) {
  const double before = ChildCpuMs();
  const std::string command = "ffmpeg -nostdin -v error " + arguments;
  if (std::system(command.c_str()) != 0) return -1;
  return ChildCpuMs() - before;
}

void BM_MediaH264ManualClock1080p(benchmark::State& state) {
  constexpr int kFrames = 90;
  const std::string clip = (std::filesystem::temp_directory_path() /
                            ("quarnelo-bench-h264-" + std::to_string(::getpid()) + ".mp4")).string();
  if (ProgramCpuMs("-y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " + std::to_string(kFrames) +
                   " -c:v libx264 -preset veryfast -pix_fmt yuv420p '" + clip + "'") < 0) {
    return state.SkipWithError("ffmpeg could not write the clip");
  }
  const std::string decode = "-i '" + clip + "' -f rawvideo -pix_fmt bgra -y /dev/null";
  const double program_all = ProgramCpuMs(decode);
  const double program_one = ProgramCpuMs("-i '" + clip + "' -frames:v 1 -f rawvideo -pix_fmt bgra -y /dev/null");
  auto device = Device();
  double ours = 0;
  for (auto _ : state) {
    auto clock = std::make_shared<NoWaitClock>();
    auto source = CreateMediaSource("p=" + clip, "", clock);
    if (!device || source.failed() || source.value()->Start(device.get(), &device->context()).failed()) {
      state.SkipWithError("the media source could not start");
      break;
    }
    const std::vector<double> cpu = clock->AwaitPictures(kFrames);
    if (cpu.empty()) {
      state.SkipWithError("the clip did not play through");
      break;
    }
    ours = (cpu.back() - cpu.front()) / (kFrames - 1);
  }
  std::filesystem::remove(clip);
  const double program = (program_all - program_one) / (kFrames - 1);
  state.counters["cpu_ms_per_frame"] = ours;
  state.counters["ffmpeg_cpu_ms_per_frame"] = program;
  if (program > 0) state.counters["ratio"] = ours / program;
}
BENCHMARK(BM_MediaH264ManualClock1080p)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------------------------------------
// Stinger

void BM_StingerPremultiply1080p(benchmark::State& state) {
  std::vector<std::uint8_t> pixels = Gradient(kBgraBytes);
  TimeCpu(state, [&] {
    PremultiplyBgra(pixels.data(), pixels.size() / 4);
    benchmark::DoNotOptimize(pixels.data());
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_StingerPremultiply1080p)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_MemcpyBgraFrame1080p(benchmark::State& state) {
  std::vector<std::uint8_t> from = Gradient(kBgraBytes), to(kBgraBytes);
  TimeCpu(state, [&] {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_MemcpyBgraFrame1080p)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace quarnelo::capture
