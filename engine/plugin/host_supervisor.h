// The keeper of every plug-in host process: the engine's stand-in for a kill-on-close job.
//
// One thread ("plugin-hosts", started on first use, joined by ShutdownPluginHosts at engine
// shutdown) spawns every host, so the hosts' death signal is tied to a thread that lives as long
// as the engine: if the engine dies, the kernel kills them. The same thread retires hosts that
// filter clients give up: it waits up to 100 ms for a host that was asked to stop, kills one that
// is still running, reaps it, and only then unmaps its exchange and closes its events, so the
// render thread never waits for a host.
//
// It also bounds the hosts: at most 32 running at once and 2 GiB of exchange mappings between
// them (an imported collection could ask for thousands of plug-in filters).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "core/error.h"
#include "platform/shared_memory.h"
#include "platform/spawn.h"
#include "platform/unique_fd.h"

namespace quarnelo::plugin {

inline constexpr int kMaxRunningHosts = 32;
inline constexpr std::uint64_t kMaxMappingBytes = std::uint64_t{2} << 30;
inline constexpr int kStopGraceMilliseconds = 100;
// The exit code reported for a host the engine killed (it never exits with it itself).
inline constexpr int kKilledByEngineExitCode = 70;

// Takes one host slot and `mapping_bytes` of the mapping budget until released. Failure:
// "plugin.host_limit" "Too many plugin filters are running"; nothing is taken.
[[nodiscard]] Status ReserveHost(std::uint64_t mapping_bytes);
// Gives back a reservation that never got as far as RetireHost.
void ReleaseHost(std::uint64_t mapping_bytes);
// Hosts holding a slot: running, starting, or retired but not yet reaped.
[[nodiscard]] int HostsInUse();

// Starts the program on the supervisor thread and waits for the outcome. Failure:
// "plugin.job_create" (the supervisor thread cannot start, or shutdown has begun) or the spawn
// layer's own error.
[[nodiscard]] Result<platform::SpawnedProcess> SpawnHost(const platform::SpawnRequest& request);

// Everything a host used, handed over by the client that ran it.
struct RetiredHost {
  platform::SpawnedProcess process;  // pid 0 and no pidfd: no host was started
  bool reaped = false;               // the client already reaped it (exit status consumed)
  bool stop_requested = false;       // state 6 was written and the request event set: grace
  bool killed_by_engine = false;     // the client killed it; it ends with code 70
  platform::SharedMemory mapping;
  platform::UniqueFd request_event;
  platform::UniqueFd response_event;
  std::uint64_t reserved_bytes = 0;  // the reservation this host held
};

// Retires the host without waiting. After shutdown, or when the supervisor cannot run, the host
// is killed and reaped on the calling thread.
void RetireHost(RetiredHost host);

// Retires every host still in hand (ending the graces early is not needed: each is at most
// 100 ms), then joins the thread. Further spawns fail with "plugin.job_create".
void ShutdownPluginHosts();

// How a host ended in the engine's terms: its exit code; 70 when the engine killed it; 128 +
// signal when something else did.
[[nodiscard]] int HostExitCode(const platform::ChildExit& exit, bool killed_by_engine);

// Test seam: called on the supervisor thread for every host it reaps, with its pid and exit code.
void SetHostReapedObserver(std::function<void(pid_t pid, int exit_code)> observer);

}  // namespace quarnelo::plugin
