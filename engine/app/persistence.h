// Writes of the engine_metadata values that several threads change at once ("scene_collections"
// from request threads and the render thread, "audio_mixer" from request threads and the mix
// thread). Every such value goes through one MetadataWriter, which holds the application's one
// persistence mutex around each serialise-and-store, so an older snapshot can never be stored
// after a newer one.
//
// Rules of a write:
// - Save marks the value changed; a store serialises every marked value and stores each text that
//   differs from the last one it stored (an unchanged text is not written again: a capture-status
//   change, absent from the stored document, costs a serialisation only; a value with revisions
//   is not even serialised while the revision stored is current).
// - A caller that must not wait (the render and mix threads) only marks the value and wakes the
//   writer's persistence thread ("persist"), which takes the mutex and stores it. Such a caller
//   never serialises, never stores and never waits for the mutex: a large library costs its frame
//   nothing.
// - A caller that may wait (a request thread) takes the mutex and stores every marked value itself
//   before it returns, so a change whose response reached the client survives a crash of the
//   engine.
// - Stop stores whatever is still marked, so a change a render or mix thread made just before
//   shutdown is not lost.
//
// Thread-safety: every member may be called from any thread; AddValue may run while other values
// are being saved. Start and Stop belong to the owner (start-up and shutdown). The serialisers run
// under the persistence mutex, on the persistence thread or a waiting caller's thread (lock order:
// persistence mutex, then whatever the serialiser takes); they must not call Save.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/database.h"
#include "core/error.h"

namespace quarnelo {

class MetadataWriter {
 public:
  // The text to store now, or none when there is nothing to store (its owner is gone).
  using Serialise = std::function<std::optional<std::string>()>;
  // The same for a value that can tell cheaply that its text is still the one it gave at
  // `revision` (the revision of the last text stored, 0 for none): it answers none then, else
  // gives its text and sets `revision` to the text's.
  using RevisedSerialise = std::function<std::optional<std::string>(std::uint64_t& revision)>;
  // Told of a failed store (not of a closed database, which counts as nothing to store).
  using StoreFailed = std::function<void(const Error&)>;
  enum class Wait : bool { kNo = false, kYes = true };

  // `mutex` and `database` must outlive the writer.
  MetadataWriter(std::mutex& mutex, EngineDatabase& database);
  // Ends the persistence thread without storing: the serialisers' owners may be gone by now.
  ~MetadataWriter();
  MetadataWriter(const MetadataWriter&) = delete;
  MetadataWriter& operator=(const MetadataWriter&) = delete;

  // At most this many values share the writer.
  static constexpr std::size_t kMaxValues = 4;

  // Registers the value stored under `key` (once per key, at start-up) and returns its handle
  // for Save. REQUIRES: fewer than kMaxValues registered.
  std::size_t AddValue(std::string key, Serialise serialise, StoreFailed store_failed);
  // The same for a value with revisions: a Save that finds the stored revision current builds no
  // text and compares none.
  std::size_t AddRevisedValue(std::string key, RevisedSerialise serialise,
                              StoreFailed store_failed);

  // Starts the persistence thread. Success: values marked without waiting are stored from now on.
  // Failure ("thread.start", the system's error): no thread runs, and such values stay marked
  // until a waiting Save or Stop stores them. REQUIRES: not running.
  [[nodiscard]] Status Start();
  // Ends the persistence thread (joined) and stores what is still marked. Later saves that do not
  // wait only mark. Idempotent.
  void Stop();

  // Marks value `handle` changed; with kYes also stores every marked value before returning.
  void Save(std::size_t handle, Wait wait);

  // The wait a caller on this thread should use: kYes inside a RequestScope, else kNo.
  [[nodiscard]] static Wait WaitOfThisThread();

  // Marks the calling thread as serving a request for its lifetime: Save calls made under it
  // (also from callbacks a component runs on this thread) wait for the mutex. Nestable.
  class RequestScope {
   public:
    RequestScope();
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;
  };

 private:
  struct Value {
    std::string key;
    RevisedSerialise serialise;
    StoreFailed store_failed;
    std::atomic<bool> changed{false};
    std::optional<std::string> last_stored;  // guarded by mutex_
    std::uint64_t stored_revision = 0;       // guarded by mutex_; the revision of last_stored
  };

  // Takes the mutex and stores every marked value until none is marked.
  void StoreChanged();
  // REQUIRES: mutex_ held.
  void StoreChangedLocked();
  void PersistLoop();
  // Ends and joins the persistence thread when it runs.
  void JoinThread();

  std::mutex& mutex_;
  EngineDatabase& database_;
  // Slots [0, count_) are registered; a slot is filled under mutex_ before count_ is raised
  // (release) and never changes afterwards apart from its guarded members.
  std::array<Value, kMaxValues> values_;
  std::atomic<std::size_t> count_{0};

  // The persistence thread's wake-up. Held only to hand over the two flags, never while storing,
  // so a thread that marks a value waits for nothing.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool woken_ = false;     // guarded by wake_mutex_: a value was marked since the last pass began
  bool stopping_ = false;  // guarded by wake_mutex_
  std::thread thread_;     // owner's thread only (Start, Stop)
};

}  // namespace quarnelo
