#include "platform/render_device.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/thread.h"

namespace quarnelo::platform {

bool RenderContext::CopyResource(Texture& target, const Texture& source) {
  if (&target == &source || target.format() != source.format() ||
      target.width() != source.width() || target.height() != source.height()) {
    device_->ReportMisuse("CopyResource: source and destination differ in format or size");
    return false;
  }
  std::memcpy(target.data(), source.data(), target.size_bytes());
  return true;
}

bool RenderContext::UpdateSubresource(Texture& target, const void* source, std::size_t source_pitch) {
  if (source == nullptr || source_pitch < target.stride()) {
    device_->ReportMisuse("UpdateSubresource: no source data or a row pitch below one row");
    return false;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(source);
  if (source_pitch == target.stride()) {
    std::memcpy(target.data(), bytes, target.size_bytes());
    return true;
  }
  for (std::uint32_t y = 0; y < target.height(); ++y) {
    std::memcpy(target.row(y), bytes + static_cast<std::size_t>(y) * source_pitch, target.stride());
  }
  return true;
}

RenderContext::Mapped RenderContext::Map(Texture& texture) {
  return {texture.data(), texture.stride(), texture.size_bytes()};
}

void RenderContext::Unmap(Texture&) {}

namespace {
// The device whose worker runs on this thread, and the worker's index: a call to ParallelRows
// from within a chunk is told apart by it.
thread_local const RenderDevice* t_worker_device = nullptr;
thread_local unsigned t_worker_index = 0;
// The flag of the abandonable work this thread does (an AbandonableWork of its own, or the job
// whose chunk it runs); null outside such work.
thread_local const std::atomic<bool>* t_given_up = nullptr;

bool Raised(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(std::memory_order_relaxed); }
}  // namespace

RenderDevice::AbandonableWork::AbandonableWork(const std::atomic<bool>* given_up) : outer_(t_given_up) {
  t_given_up = given_up;
}

RenderDevice::AbandonableWork::~AbandonableWork() { t_given_up = outer_; }

bool RenderDevice::WorkAbandoned() { return Raised(t_given_up); }

struct RenderDevice::Job {
  Job(const RowBandFn& job_fn, std::uint32_t job_rows, std::uint32_t job_chunks)
      : fn(job_fn), rows(job_rows), chunks(job_chunks), taken(new std::atomic<bool>[job_chunks]()),
        given_up(t_given_up) {}
  const RowBandFn& fn;
  const std::uint32_t rows;
  const std::uint32_t chunks;
  const std::unique_ptr<std::atomic<bool>[]> taken;  // per chunk: a thread took it
  const std::atomic<bool>* const given_up;  // the starter's abandonable work, inherited by chunks
  // Protected by the device's mutex_:
  std::uint32_t done = 0;  // chunks ended
  unsigned users = 0;      // threads that took the job from the list and have not left it
};

Result<std::unique_ptr<RenderDevice>> RenderDevice::Create(const Options& options) {
  unsigned bands = options.band_count;
  if (bands == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    bands = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  std::unique_ptr<RenderDevice> device(new RenderDevice(options.debug, bands));
  device->workers_.reserve(bands);
  for (unsigned i = 0; i < bands; ++i) {
    RenderDevice* self = device.get();
    auto thread = StartThread("render-band-" + std::to_string(i), [self, i] { self->WorkerLoop(i); });
    if (thread.failed()) {
      device->StopWorkers();
      return Error("render.no_device", "No render device could be created", thread.error().win32);
    }
    device->workers_.push_back(std::move(thread).value());
  }
  return device;
}

RenderDevice::~RenderDevice() { StopWorkers(); }

Result<std::unique_ptr<Texture>> RenderDevice::CreateTexture(TextureFormat format, std::uint32_t width,
                                                             std::uint32_t height, std::string_view code,
                                                             std::string_view message) {
  constexpr std::size_t kFaultedIn = std::size_t{2} << 20;
  constexpr std::size_t kPage = 4096;
  auto made = Texture::Create(format, width, height, code, message);
  if (made.ok() && made.value()->size_bytes() >= kFaultedIn) {
    Texture& texture = *made.value();
    // One write per page of the band's rows; the pages come zeroed, so it writes what is there.
    auto touch = [&texture](std::uint32_t begin, std::uint32_t end) {
      std::uint8_t* first = texture.row(begin);
      const std::size_t bytes = std::size_t{end - begin} * texture.stride();
      for (std::size_t offset = 0; offset < bytes; offset += kPage) first[offset] = 0;
    };
    ParallelRows(height, touch);
  }
  return made;
}

void RenderDevice::StopWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

std::uint32_t RenderDevice::ChunkCount(std::uint32_t rows, unsigned bands) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, std::uint64_t{bands} * 2));
}

void RenderDevice::Run(std::uint32_t rows, const RowBandFn& fn, const TaskFn* meanwhile) {
  if (rows == 0 || bands_ == 1) {  // one band: the caller waits either way, so it runs the band itself
    if (rows != 0 && !WorkAbandoned()) fn(0, rows);
    if (meanwhile != nullptr) (*meanwhile)();
    return;
  }
  Job job(fn, rows, ChunkCount(rows, bands_));
  std::unique_lock lock(mutex_);
  jobs_.push_back(&job);
  work_ready_.notify_all();
  if (meanwhile != nullptr) {
    lock.unlock();
    (*meanwhile)();
    lock.lock();
  }
  if (t_worker_device == this) {
    // Within a chunk: waiting idle would take a worker away from the job it waits for.
    ++job.users;
    lock.unlock();
    const std::uint32_t ran = RunChunks(job, t_worker_index);
    lock.lock();
    LeaveJob(job, ran);
  }
  work_done_.wait(lock, [&] { return job.done == job.chunks && job.users == 0; });
}

std::uint32_t RenderDevice::RunChunks(Job& job, unsigned worker) {
  // Its own chunks first (the first one is ceil(worker x chunks / bands)), then the others in turn.
  const auto own = static_cast<std::uint32_t>((std::uint64_t{worker} * job.chunks + bands_ - 1) / bands_);
  std::uint32_t ran = 0;
  for (std::uint32_t i = 0; i < job.chunks; ++i) {
    const std::uint32_t chunk = (own + i) % job.chunks;
    if (job.taken[chunk].load(std::memory_order_relaxed) || job.taken[chunk].exchange(true, std::memory_order_relaxed)) {
      continue;
    }
    ++ran;
    if (Raised(job.given_up)) continue;  // taken and counted as done, never run
    // Jobs this chunk starts are as abandonable as this one.
    const std::atomic<bool>* const outer = std::exchange(t_given_up, job.given_up);
    const std::uint64_t rows = job.rows;
    job.fn(static_cast<std::uint32_t>(rows * chunk / job.chunks), static_cast<std::uint32_t>(rows * (chunk + 1) / job.chunks));
    t_given_up = outer;
  }
  return ran;
}

void RenderDevice::LeaveJob(Job& job, std::uint32_t ran) {
  // The thread looked at every chunk, so none is free: nobody else need take the job.
  std::erase(jobs_, &job);
  job.done += ran;
  --job.users;
  if (job.done == job.chunks && job.users == 0) work_done_.notify_all();
}

void RenderDevice::WorkerLoop(unsigned index) {
  t_worker_device = this;
  t_worker_index = index;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job& job = *jobs_.front();
    ++job.users;
    lock.unlock();
    const std::uint32_t ran = RunChunks(job, index);
    lock.lock();
    LeaveJob(job, ran);
  }
}

void RenderDevice::ReportMisuse(std::string_view text) const {
  if (!debug_) return;
  std::fprintf(stderr, "[d3d] %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace quarnelo::platform
