/*
 * Keeps an NDI finder alive only while someone keeps asking for the senders on the local network.
 * Snapshot creates the finder on an active update and notes the time; Run, on a background thread,
 * destroys it once no such request has come for the linger time. Both work under one mutex, which
 * guards the finder, the request time and the stop flag.
 */
#include "capture/ndi_discovery.h"

#include <algorithm>

#include "core/logger.h"
#include "platform/thread.h"

namespace quarnelo::capture {
namespace {

constexpr std::string_view kStopped = "NDI discovery is stopped until the source picker is open";

}  // namespace

NdiDiscovery& NdiDiscovery::Instance() {
  // Never destroyed, like the runtime it uses: request threads may still ask at exit.
  static NdiDiscovery* discovery = new NdiDiscovery(&NdiRuntime::Instance());
  return *discovery;
}

NdiDiscovery::NdiDiscovery(NdiRuntime* runtime, std::chrono::milliseconds linger)
    : runtime_(runtime), linger_(linger) {}

NdiDiscovery::~NdiDiscovery() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joined without holding the mutex, which Run needs in order to see `stop_` and return.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  DestroyFinder();
}

void NdiDiscovery::DestroyFinder() {
  if (finder_ == nullptr) return;
  runtime_->find_destroy(finder_);
  finder_ = nullptr;
}

NdiDiscoverySnapshot NdiDiscovery::Snapshot(bool discovery_active, bool update) {
  NdiDiscoverySnapshot snapshot;
  snapshot.runtime_available = runtime_->available();
  if (!snapshot.runtime_available) {
    snapshot.detail = runtime_->Status().detail;
    return snapshot;
  }
  std::lock_guard lock(mutex_);
  if (!thread_tried_) {
    // Set before the attempt, so a failed start is logged once and not repeated on every call.
    thread_tried_ = true;
    auto thread = platform::StartThread("ndi-discovery", [this] { Run(); });
    if (thread.failed()) {
      LogWarn("capture.ndi", "discovery_thread_failed", "NDI discovery could not start its thread",
              {{"win32", thread.error().win32}});
    } else {
      thread_ = std::move(thread).value();
    }
  }
  // A call without `update` only reads what the finder has and does not extend its life.
  if (update && discovery_active) {
    if (finder_ == nullptr) {
      const ndi::FindCreate settings{true, nullptr, nullptr};
      finder_ = runtime_->find_create(&settings);
      if (finder_ == nullptr) {
        snapshot.detail = "The NDI runtime could not start local-network discovery";
        return snapshot;
      }
    }
    last_request_ = std::chrono::steady_clock::now();
    wake_.notify_all();
  } else if (update) {
    DestroyFinder();
    snapshot.detail = std::string(kStopped);
    return snapshot;
  }
  snapshot.discovering = finder_ != nullptr;
  if (finder_ == nullptr) {
    snapshot.detail = std::string(kStopped);
    return snapshot;
  }
  std::uint32_t count = 0;
  // The list belongs to the finder, so the names are copied into strings while the lock keeps Run
  // from destroying it.
  const ndi::Source* sources = runtime_->find_get_current_sources(finder_, &count);
  if (sources != nullptr) {
    snapshot.senders.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (sources[i].ndi_name != nullptr && sources[i].ndi_name[0] != '\0') {
        snapshot.senders.emplace_back(sources[i].ndi_name);
      }
    }
  }
  // std::unique removes only neighbouring duplicates, hence the sort: B, A, B becomes A, B.
  std::sort(snapshot.senders.begin(), snapshot.senders.end());
  snapshot.senders.erase(std::unique(snapshot.senders.begin(), snapshot.senders.end()), snapshot.senders.end());
  snapshot.detail = snapshot.senders.empty() ? "Searching for NDI sources on the local network"
                                             : "Discovered on the local network";
  return snapshot;
}

void NdiDiscovery::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (finder_ == nullptr) {
      wake_.wait(lock, [this] { return stop_ || finder_ != nullptr; });
      continue;
    }
    // Computed afresh on each round: with a linger of 10 s, a request at second 8 moves the end
    // from 10 to 18.
    const auto deadline = last_request_ + linger_;
    if (std::chrono::steady_clock::now() < deadline) {
      // A renewal wakes the wait and the deadline is taken again from the newer request.
      wake_.wait_until(lock, deadline);
      continue;
    }
    DestroyFinder();
  }
}

}  // namespace quarnelo::capture
