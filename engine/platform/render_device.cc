#include "platform/render_device.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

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

void RenderDevice::ParallelRows(std::uint32_t rows, RowBandFn fn) {
  if (rows == 0) return;
  std::lock_guard dispatch(dispatch_mutex_);
  if (bands_ == 1) {  // one band: the caller waits either way, so it runs the band itself
    fn(0, rows);
    return;
  }
  std::unique_lock lock(mutex_);
  job_ = &fn;
  job_rows_ = rows;
  job_chunks_ = ChunkCount(rows, bands_);
  chunks_done_ = 0;
  ++generation_;
  for (std::size_t c = 0; c < std::size_t{bands_} * 2; ++c) claims_[c].store(generation_ * 2, std::memory_order_relaxed);
  work_ready_.notify_all();
  work_done_.wait(lock, [this] { return chunks_done_ == job_chunks_; });
  job_ = nullptr;
}

void RenderDevice::WorkerLoop(unsigned index) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const RowBandFn* job = job_;
    const std::uint64_t rows = job_rows_;
    const std::uint32_t chunks = job_chunks_;
    lock.unlock();
    // Its own chunks first (the first one is ceil(index x chunks / bands)), then the others in turn.
    const auto own = static_cast<std::uint32_t>((std::uint64_t{index} * chunks + bands_ - 1) / bands_);
    std::uint32_t done = 0;
    for (std::uint32_t i = 0; i < chunks; ++i) {
      const std::uint32_t chunk = (own + i) % chunks;
      std::uint64_t free = seen * 2;
      if (!claims_[chunk].compare_exchange_strong(free, free + 1, std::memory_order_relaxed)) continue;
      (*job)(static_cast<std::uint32_t>(rows * chunk / chunks), static_cast<std::uint32_t>(rows * (chunk + 1) / chunks));
      ++done;
    }
    lock.lock();
    if (done > 0 && (chunks_done_ += done) == job_chunks_) work_done_.notify_one();
  }
}

void RenderDevice::ReportMisuse(std::string_view text) const {
  if (!debug_) return;
  std::fprintf(stderr, "[d3d] %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace quarnelo::platform
