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

// The chunk flags of the jobs a thread starts, one array per level of nesting (a chunk that starts
// a job of its own), kept from job to job: a frame's jobs then allocate nothing, and under the
// sanitizers' allocator, which hands out new memory for every allocation, nothing that maps.
namespace {
class ChunkFlags {
 public:
  // All false; valid until the matching Leave. Calls nest.
  std::atomic<bool>* Enter(std::uint32_t chunks) {
    if (depth_ == levels_.size()) levels_.emplace_back();
    std::vector<std::atomic<bool>>& level = levels_[depth_++];
    if (level.size() < chunks) level = std::vector<std::atomic<bool>>(chunks);
    for (std::uint32_t i = 0; i < chunks; ++i) level[i].store(false, std::memory_order_relaxed);
    return level.data();
  }
  void Leave() { --depth_; }

 private:
  std::vector<std::vector<std::atomic<bool>>> levels_;  // an inner array keeps its address as this grows
  std::size_t depth_ = 0;
};
thread_local ChunkFlags t_chunk_flags;
}  // namespace

struct RenderDevice::Job {
  Job(const RowBandFn& job_fn, std::uint32_t job_rows, std::uint32_t job_chunks)
      : fn(job_fn), rows(job_rows), chunks(job_chunks), taken(t_chunk_flags.Enter(job_chunks)),
        given_up(t_given_up), open(job_chunks) {}
  // Ended only once no other thread may look at the flags any more (`open` is 0).
  ~Job() { t_chunk_flags.Leave(); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  const RowBandFn& fn;
  const std::uint32_t rows;
  const std::uint32_t chunks;
  std::atomic<bool>* const taken;  // per chunk: a thread took it; the starting thread's
  const std::atomic<bool>* const given_up;  // the starter's abandonable work, inherited by chunks
  // Chunks not yet ended plus workers that took the job from the list and have not left it: the
  // starter may let the job go once it is 0. Every thread takes the job out of the list before it
  // leaves, so once it is 0 nobody can take the job any more.
  std::atomic<std::uint32_t> open;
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
  stopping_.store(true, std::memory_order_release);
  posted_.fetch_add(1, std::memory_order_release);
  posted_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

void RenderDevice::ListLock::lock() {
  for (unsigned tries = 0;; ++tries) {
    if (!held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire)) return;
    // A holder the system stopped in its few instructions gets the core back.
    if (tries >= 64) std::this_thread::yield();
  }
}

std::uint32_t RenderDevice::ChunkCount(std::uint32_t rows, unsigned bands, Grain grain) {
  const std::uint64_t per_band = grain == Grain::kFine ? 8 : 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, std::uint64_t{bands} * per_band));
}

void RenderDevice::Run(std::uint32_t rows, const RowBandFn& fn, const TaskFn* meanwhile, Grain grain) {
  if (rows == 0 || bands_ == 1) {  // one band: the caller waits either way, so it runs the band itself
    if (rows != 0 && !WorkAbandoned()) fn(0, rows);
    if (meanwhile != nullptr) (*meanwhile)();
    return;
  }
  Job job(fn, rows, ChunkCount(rows, bands_, grain));
  {
    std::lock_guard lock(list_lock_);
    jobs_.push_back(&job);
  }
  posted_.fetch_add(1, std::memory_order_release);
  posted_.notify_all();
  if (meanwhile != nullptr) (*meanwhile)();
  // The starter works too rather than wait idle: it is running already while the workers take a
  // while to wake (tens of microseconds each here), and within a chunk waiting would take a worker
  // away from the job it waits for. From outside it starts at the last band's chunks. It holds
  // the job for as long as it waits, so it does not count as a user.
  LeaveJob(job, RunChunks(job, t_worker_device == this ? t_worker_index : bands_ - 1), false);
  for (std::uint32_t open = job.open.load(std::memory_order_acquire); open != 0;
       open = job.open.load(std::memory_order_acquire)) {
    job.open.wait(open, std::memory_order_acquire);
  }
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

void RenderDevice::LeaveJob(Job& job, std::uint32_t ran, bool user) {
  // The thread looked at every chunk, so none is free: nobody else need take the job.
  {
    std::lock_guard lock(list_lock_);
    std::erase(jobs_, &job);
  }
  const std::uint32_t left = ran + (user ? 1 : 0);
  // The starter may end the job as soon as this brings it to 0; the notification then only wakes
  // the futex at its address, which stays mapped (the starter's stack).
  if (left != 0 && job.open.fetch_sub(left, std::memory_order_acq_rel) == left) job.open.notify_all();
}

void RenderDevice::WorkerLoop(unsigned index) {
  t_worker_device = this;
  t_worker_index = index;
  for (;;) {
    const std::uint32_t seen = posted_.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire)) return;
    Job* job = nullptr;
    {
      std::lock_guard lock(list_lock_);
      if (!jobs_.empty()) {
        job = jobs_.front();
        job->open.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (job == nullptr) {
      posted_.wait(seen, std::memory_order_acquire);
      continue;
    }
    LeaveJob(*job, RunChunks(*job, index), true);
  }
}

void RenderDevice::ReportMisuse(std::string_view text) const {
  if (!debug_) return;
  std::fprintf(stderr, "[d3d] %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace quarnelo::platform
