// The render device: the engine's stand-in for a GPU device and its immediate context.
//
// `RenderDevice` makes textures and owns the row-band workers ("render-band-N", one per hardware
// thread unless told otherwise) on which pixel kernels run: `ParallelRows` cuts a job of `rows`
// rows into contiguous chunks, two per worker (more for a job that asks for a finer grain,
// below). Each worker takes its own first (its band of rows, so the rows a worker made in one
// pass are the rows it reads in the next, still in its caches), then any chunk still free, so a
// worker the system runs late holds up one small chunk rather than the frame. The calling thread
// takes chunks too, from the last band's on, while the workers wake. It returns when every chunk
// is done. Every kernel writes whole rows of its own chunk from rows of its input alone, so a
// kernel gives the same bytes on 1 band and on N.
//
// A chunk may itself call ParallelRows: the worker running it takes the new job's chunks itself,
// starting with its own, and idle workers help. So a frame can hand out whole pictures, one per
// chunk, whose passes are row jobs of their own: each worker mostly works through one picture
// with nothing to wait for, and the pictures that end first free their workers for the others.
//
// `RenderContext` is the device's immediate context: copies between textures of the same format
// and size, updates from memory with a pitch, maps. Misuse (a copy between textures that differ,
// an update from nothing) does nothing, as a GPU context would, and returns false; with the
// device's debug flag (QUARNELO_D3D_DEBUG in the engine) each misuse is also printed to standard
// error as one "[d3d] ..." line.
//
// Work may be made abandonable (`AbandonableWork`): a job started under it, and every job its
// chunks start, skips the chunks not yet begun once the work's flag rises, so a thread waiting
// for such work waits for the chunks already running only. Jobs started outside it (the frame
// taps' scaling, for one) always run every chunk.
//
// The driver is always "warp": everything runs on the CPU.
//
// Thread-safety: CreateTexture may run on any thread. ParallelRows may be called from any thread,
// several at once (their jobs share the workers), and from within a chunk. The context belongs to
// one thread at a time (the render thread). The device must outlive its context and textures'
// users; destroying it stops and joins the workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "platform/texture.h"

namespace quarnelo::platform {

class RenderDevice;

// A borrowed callable `void(std::uint32_t row_begin, std::uint32_t row_end)`; no allocation.
class RowBandFn {
 public:
  template <typename Fn, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Fn>, RowBandFn>>>
  RowBandFn(Fn& fn)  // NOLINT: implicit by design, like a function_ref
      : object_(static_cast<void*>(&fn)), call_([](void* object, std::uint32_t begin, std::uint32_t end) {
          (*static_cast<Fn*>(object))(begin, end);
        }) {}
  void operator()(std::uint32_t begin, std::uint32_t end) const { call_(object_, begin, end); }

 private:
  void* object_;
  void (*call_)(void*, std::uint32_t, std::uint32_t);
};

// A borrowed callable `void()`; no allocation.
class TaskFn {
 public:
  template <typename Fn, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Fn>, TaskFn>>>
  TaskFn(Fn& fn)  // NOLINT: implicit by design, like a function_ref
      : object_(static_cast<void*>(&fn)), call_([](void* object) { (*static_cast<Fn*>(object))(); }) {}
  void operator()() const { call_(object_); }

 private:
  void* object_;
  void (*call_)(void*);
};

class RenderContext {
 public:
  explicit RenderContext(RenderDevice& device) : device_(&device) {}

  [[nodiscard]] RenderDevice& device() const { return *device_; }

  // Copies every pixel of `source` into `target`. Misuse (different format, width or height, or
  // the same texture): nothing is copied; false.
  bool CopyResource(Texture& target, const Texture& source);

  // Copies `target`'s height rows of width x texel bytes from `source`, whose rows lie
  // `source_pitch` bytes apart. Misuse (null source, pitch below one row): nothing; false.
  bool UpdateSubresource(Texture& target, const void* source, std::size_t source_pitch);

  struct Mapped {
    std::uint8_t* data = nullptr;
    std::uint32_t row_pitch = 0;
    std::size_t depth_pitch = 0;
  };
  // The texture's memory, for reading and writing until Unmap. Cannot fail.
  [[nodiscard]] Mapped Map(Texture& texture);
  void Unmap(Texture& texture);

 private:
  RenderDevice* device_;
};

class RenderDevice {
 public:
  struct Options {
    unsigned band_count = 0;  // 0: one band per hardware thread
    bool debug = false;       // print misuse as "[d3d]" lines
  };

  // Success: a device whose workers wait for jobs. Failure ("render.no_device" "No render device
  // could be created", errno of the thread start): no worker is left running.
  [[nodiscard]] static Result<std::unique_ptr<RenderDevice>> Create(const Options& options);
  ~RenderDevice();
  RenderDevice(const RenderDevice&) = delete;
  RenderDevice& operator=(const RenderDevice&) = delete;

  // Texture::Create with this device's error vocabulary chosen by the caller (see texture.h). The
  // pages of a texture of 2 MiB or more are faulted in by the workers, so the thread that first
  // writes it (often the render thread starting a source) does not take every fault alone.
  [[nodiscard]] Result<std::unique_ptr<Texture>> CreateTexture(TextureFormat format,
                                                               std::uint32_t width,
                                                               std::uint32_t height,
                                                               std::string_view code,
                                                               std::string_view message);

  [[nodiscard]] RenderContext& context() { return context_; }
  [[nodiscard]] unsigned band_count() const { return bands_; }
  [[nodiscard]] bool debug() const { return debug_; }
  [[nodiscard]] static std::string_view driver() { return "warp"; }

  // How finely a job is cut. kBands: two chunks per band, for kernels that pay at each chunk's
  // start (rows beyond its ends read again, state built up from row to row). kFine: eight per
  // band, for kernels that pay little or nothing there. Waking the workers takes a while
  // (each wake-up is an interrupt to another core), so they start a job tens of microseconds
  // apart, and one may share its core; with two chunks a band, whichever ends last holds the job
  // up for most of a band's share.
  enum class Grain : std::uint8_t { kBands, kFine };

  // With n = min(rows, c x band count) chunks (c: 2, or 8 for kFine), chunk i covers rows
  // [rows x i / n, rows x (i + 1) / n) and belongs to worker i x band count / n. Runs `fn` once
  // per chunk on the workers and the calling thread, in any order and any number at once, and
  // returns after the last chunk ended; a device of one band runs `fn` once over all rows on the
  // calling thread, sparing two thread hand-offs. A job of 0 rows returns at once.
  void ParallelRows(std::uint32_t rows, RowBandFn fn, Grain grain = Grain::kBands) { Run(rows, fn, nullptr, grain); }
  // The same, with `meanwhile` run on the calling thread once the chunks are handed out (after
  // them on a device of one band): work that needs that thread and nothing from the job.
  void ParallelRows(std::uint32_t rows, RowBandFn fn, TaskFn meanwhile) { Run(rows, fn, &meanwhile, Grain::kBands); }
  [[nodiscard]] static std::uint32_t ChunkCount(std::uint32_t rows, unsigned bands, Grain grain = Grain::kBands);

  // With the debug flag: writes "[d3d] <text>" and a line break to standard error.
  void ReportMisuse(std::string_view text) const;

  // Marks the work of the calling thread abandonable for its lifetime: once `given_up` is raised,
  // the jobs this thread starts meanwhile (and the jobs their chunks start, on any thread) run no
  // chunk that has not begun, leaving their output unfinished; their caller must throw it away.
  // Nestable (the innermost flag counts); belongs to the thread that made it. `given_up` must
  // outlive it.
  class AbandonableWork {
   public:
    explicit AbandonableWork(const std::atomic<bool>* given_up);
    ~AbandonableWork();
    AbandonableWork(const AbandonableWork&) = delete;
    AbandonableWork& operator=(const AbandonableWork&) = delete;

   private:
    const std::atomic<bool>* const outer_;
  };
  // True when the calling thread does abandonable work (its own, or a chunk of such a job) whose
  // flag has risen: what it makes now will be thrown away.
  [[nodiscard]] static bool WorkAbandoned();

 private:
  struct Job;

  RenderDevice(bool debug, unsigned bands) : context_(*this), debug_(debug), bands_(bands) {}
  void Run(std::uint32_t rows, const RowBandFn& fn, const TaskFn* meanwhile, Grain grain);
  void WorkerLoop(unsigned index);
  void StopWorkers();
  // Takes free chunks of `job`, its own first, and runs them; returns how many it ran.
  std::uint32_t RunChunks(Job& job, unsigned worker);
  // Called once a thread stops taking chunks of `job`, having run `ran` of them.
  void LeaveJob(Job& job, std::uint32_t ran, bool user);

  RenderContext context_;
  const bool debug_;
  const unsigned bands_;
  std::vector<std::thread> workers_;  // constant after Create

  // The job list's lock. Its holders only push, erase or read the list's front, so a thread that
  // finds it taken spins (yielding after a while) instead of sleeping: with a sleeping mutex every
  // worker woken for a job slept again on the list and was woken once more, one after another,
  // which cost more than the work of a job of a millisecond spread over 8 bands.
  class ListLock {
   public:
    void lock();
    void unlock() { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_{false};
  };
  ListLock list_lock_;
  // Under list_lock_: the jobs that may still have free chunks, oldest first (a job leaves the
  // list once a thread finds none free).
  std::vector<Job*> jobs_;
  // Moves on every job pushed and on stopping; idle workers wait for it to move.
  std::atomic<std::uint32_t> posted_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace quarnelo::platform
