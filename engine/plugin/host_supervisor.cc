/*
 * Looks after plug-in host processes on one background thread, started on first use. A caller
 * reserves a slot and its mapping bytes, has the process spawned on that thread, and later hands
 * the host back; the thread then waits for it to end, kills it once its grace is over, reaps it
 * and gives the reservation back. Requests pass through two queues under mutex_, and an eventfd
 * wakes the thread from its poll. After shutdown, spawns are refused and a retired host is
 * finished on the caller's own thread.
 */
#include "plugin/host_supervisor.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "platform/posix.h"
#include "platform/thread.h"

namespace quarnelo::plugin {
namespace {

Error NoSupervisor() {
  return Error("plugin.job_create", "Could not create the plugin lifetime job");
}

// Lives on the stack of Spawn, which waits for outcome; the queue holds bare pointers, so an early
// return there would leave one dangling.
struct SpawnTask {
  const platform::SpawnRequest* request;
  std::promise<Result<platform::SpawnedProcess>> outcome;
};

struct Retiring {
  RetiredHost host;
  std::int64_t deadline_ms = 0;  // kill at this steady time if it has not ended
};

class Supervisor {
 public:
  Status Reserve(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // Subtracting avoids a sum that could wrap. If the limit were 100 with 70 reserved, 30 would
    // pass and 31 be refused.
    if (running_ >= kMaxRunningHosts || bytes > kMaxMappingBytes - reserved_bytes_) {
      return Error("plugin.host_limit", "Too many plugin filters are running");
    }
    ++running_;
    reserved_bytes_ += bytes;
    return {};
  }

  // Must match one successful Reserve with the same byte count; nothing here checks it.
  void Release(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    --running_;
    reserved_bytes_ -= bytes;
  }

  int InUse() {
    std::lock_guard lock(mutex_);
    return running_;
  }

  Result<platform::SpawnedProcess> Spawn(const platform::SpawnRequest& request) {
    SpawnTask task{&request, {}};
    std::future<Result<platform::SpawnedProcess>> outcome = task.outcome.get_future();
    {
      std::lock_guard lock(mutex_);
      // shut_down_ is tested first: Shutdown has moved thread_ out, so EnsureThreadLocked would
      // start a second thread. Queuing under the same lock ensures that the loop answers the task
      // before it ends.
      if (shut_down_ || !EnsureThreadLocked()) return NoSupervisor();
      spawns_.push_back(&task);
    }
    Wake();
    return outcome.get();
  }

  void Retire(RetiredHost host) {
    {
      std::lock_guard lock(mutex_);
      if (!shut_down_ && EnsureThreadLocked()) {
        // Without a stop request the deadline is now, so the next pass kills the host unless it
        // has already ended.
        const std::int64_t grace = host.stop_requested ? kStopGraceMilliseconds : 0;
        incoming_.push_back(Retiring{std::move(host), SteadyMilliseconds() + grace});
        Wake();
        return;
      }
    }
    // Reached with mutex_ released, because Finish locks it again in Report and Release.
    Retiring now{std::move(host), 0};
    Finish(now, /*kill=*/true);
  }

  void Shutdown() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      thread = std::move(thread_);
    }
    Wake();
    // Joined without the lock, which the loop needs to drain its queues. An observer can run on
    // that thread, so it must not call this.
    if (thread.joinable()) thread.join();
  }

  void SetObserver(std::function<void(pid_t, int)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }

 private:
  // REQUIRES: mutex_ held. True when the thread runs (starting it on first use).
  bool EnsureThreadLocked() {
    if (thread_.joinable()) return true;
    if (!wake_) {
      wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake_) return false;
    }
    auto started = platform::StartThread("plugin-hosts", [this] { Loop(); });
    if (started.failed()) return false;
    thread_ = std::move(started).value();
    return true;
  }

  void Wake() {
    const std::uint64_t one = 1;
    // Non-blocking, and wakes that pile up merge into one, which suffices because the loop takes
    // whole queues. No eventfd exists if the thread was never needed.
    if (wake_) [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
  }

  void Loop() {
    std::list<Retiring> retiring;
    for (;;) {
      std::vector<SpawnTask*> spawns;
      bool stopping;
      {
        std::lock_guard lock(mutex_);
        spawns.swap(spawns_);
        for (Retiring& item : incoming_) retiring.push_back(std::move(item));
        incoming_.clear();
        // Read in the same locked block as the queues: nothing is queued after shut_down_ is set,
        // so a pass that sees it has taken the last items.
        stopping = shut_down_;
      }
      for (SpawnTask* task : spawns) task->outcome.set_value(platform::SpawnProcess(*task->request));
      ReapEnded(retiring);
      // Hosts still in their grace period keep the thread, and so Shutdown, waiting.
      if (stopping && retiring.empty()) {
        std::lock_guard lock(mutex_);
        if (spawns_.empty() && incoming_.empty()) return;
        continue;
      }
      WaitForWork(retiring);
    }
  }

  // Finishes every host that has ended or whose grace has run out.
  void ReapEnded(std::list<Retiring>& retiring) {
    const std::int64_t now = SteadyMilliseconds();
    for (auto it = retiring.begin(); it != retiring.end();) {
      // A pidfd turns readable when its process ends; a host without one has nothing to wait for.
      const bool ended = it->host.reaped || !it->host.process.pidfd || Readable(it->host.process.pidfd.get());
      if (ended || now >= it->deadline_ms) {
        Finish(*it, /*kill=*/!ended);
        it = retiring.erase(it);
      } else {
        ++it;
      }
    }
  }

  void WaitForWork(const std::list<Retiring>& retiring) {
    std::vector<pollfd> waits{{wake_.get(), POLLIN, 0}};
    // With no retiring host poll waits until woken; with 300 ms and 120 ms left it waits 120.
    std::int64_t timeout = -1;
    const std::int64_t now = SteadyMilliseconds();
    for (const Retiring& item : retiring) {
      waits.push_back({item.host.process.pidfd.get(), POLLIN, 0});
      const std::int64_t left = std::max<std::int64_t>(0, item.deadline_ms - now);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    platform::RetryEintr([&] { return ::poll(waits.data(), waits.size(), static_cast<int>(timeout)); });
    std::uint64_t drained;
    // Resets the counter, or the next poll would return at once. The queues are taken after this
    // read, so a wake it swallows loses no work.
    [[maybe_unused]] auto got = ::read(wake_.get(), &drained, sizeof drained);
  }

  static bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
  }

  // Kills (when asked) and reaps the host, then drops its exchange and its reservation.
  void Finish(Retiring& item, bool kill) {
    RetiredHost& host = item.host;
    if (host.process.pidfd && !host.reaped) {
      if (kill) {
        platform::SignalChild(host.process.pidfd.get(), SIGKILL);
        host.killed_by_engine = true;
      }
      // Blocks, but the process has by now ended or been sent SIGKILL.
      auto exit = platform::ReapChild(host.process.pidfd.get(), /*wait=*/true);
      if (exit.ok() && exit.value().has_value()) Report(host.process.pid, HostExitCode(**exit, host.killed_by_engine));
    }
    // Saved before the reset wipes it; the reservation is returned only after the mapping is gone.
    const std::uint64_t bytes = host.reserved_bytes;
    host = RetiredHost{};  // unmaps, closes the events and the pidfd
    Release(bytes);
  }

  void Report(pid_t pid, int code) {
    std::function<void(pid_t, int)> observer;
    {
      std::lock_guard lock(mutex_);
      // Copied so that the observer runs unlocked and may call HostsInUse, which still counts this
      // host.
      observer = observer_;
    }
    if (observer) observer(pid, code);
  }

  std::mutex mutex_;
  // Protected by mutex_:
  std::thread thread_;
  std::vector<SpawnTask*> spawns_;
  std::deque<Retiring> incoming_;
  bool shut_down_ = false;
  int running_ = 0;
  std::uint64_t reserved_bytes_ = 0;
  std::function<void(pid_t, int)> observer_;
  // Created once under mutex_, then constant until the process ends.
  platform::UniqueFd wake_;
};

// Never destroyed: a host retired during static destruction still finds it.
Supervisor& TheSupervisor() {
  static Supervisor* supervisor = new Supervisor();
  return *supervisor;
}

}  // namespace

Status ReserveHost(std::uint64_t mapping_bytes) { return TheSupervisor().Reserve(mapping_bytes); }
void ReleaseHost(std::uint64_t mapping_bytes) { TheSupervisor().Release(mapping_bytes); }
int HostsInUse() { return TheSupervisor().InUse(); }
Result<platform::SpawnedProcess> SpawnHost(const platform::SpawnRequest& request) {
  return TheSupervisor().Spawn(request);
}
void RetireHost(RetiredHost host) { TheSupervisor().Retire(std::move(host)); }
void ShutdownPluginHosts() { TheSupervisor().Shutdown(); }
void SetHostReapedObserver(std::function<void(pid_t pid, int exit_code)> observer) {
  TheSupervisor().SetObserver(std::move(observer));
}

// A host that exited by itself keeps its code even if a kill was sent. Signal 11 gives 139, while
// a kill by the engine gives its own constant instead of 137.
int HostExitCode(const platform::ChildExit& exit, bool killed_by_engine) {
  if (exit.exit_code.has_value()) return *exit.exit_code;
  if (killed_by_engine) return kKilledByEngineExitCode;
  return 128 + exit.signal.value_or(0);
}

}  // namespace quarnelo::plugin
