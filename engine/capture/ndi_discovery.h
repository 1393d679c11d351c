// Finding NDI senders on the local network, only while the source picker asks: one finder per
// process, created by a snapshot that asks for discovery with the picker open, renewed by each
// such snapshot, and destroyed by the discovery thread once no such snapshot came for 3 seconds
// (or at once by a snapshot that asks with the picker closed).
//
// Thread-safety: Snapshot may run on any thread at once; the finder is made, listed and
// destroyed under one mutex, which the discovery thread releases while it waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/ndi_runtime.h"

namespace quarnelo::capture {

struct NdiDiscoverySnapshot {
  bool runtime_available = false;
  bool discovering = false;  // a finder exists
  std::string detail;
  std::vector<std::string> senders;  // ascending byte order, no duplicates, none empty
};

class NdiDiscovery {
 public:
  // The process's discovery over NdiRuntime::Instance(), made on first use.
  static NdiDiscovery& Instance();

  // `runtime` must outlive the discovery; `linger` is how long a finder outlives its last renewal.
  explicit NdiDiscovery(NdiRuntime* runtime, std::chrono::milliseconds linger = std::chrono::seconds(3));
  // Stops the thread and destroys the finder.
  ~NdiDiscovery();
  NdiDiscovery(const NdiDiscovery&) = delete;
  NdiDiscovery& operator=(const NdiDiscovery&) = delete;

  // `update` with `discovery_active` starts or renews discovery, `update` without it stops
  // discovery; without `update` the state is only read. The texts: the runtime's own when it is
  // unavailable, else "The NDI runtime could not start local-network discovery", "NDI discovery
  // is stopped until the source picker is open", "Searching for NDI sources on the local network"
  // (no sender yet) or "Discovered on the local network".
  [[nodiscard]] NdiDiscoverySnapshot Snapshot(bool discovery_active, bool update);

 private:
  void Run();
  // REQUIRES: mutex_ held.
  void DestroyFinder();

  NdiRuntime* const runtime_;
  const std::chrono::milliseconds linger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  ndi::Instance finder_ = nullptr;                    // guarded by mutex_
  std::chrono::steady_clock::time_point last_request_;  // guarded by mutex_
  bool stop_ = false;                                 // guarded by mutex_
  bool thread_tried_ = false;                         // guarded by mutex_
  std::thread thread_;
};

}  // namespace quarnelo::capture
