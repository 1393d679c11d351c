#include "app/persistence.h"

#include <utility>

namespace quarnelo {
namespace {

thread_local int request_scope_depth = 0;

// Orders a thread's mark of a value against its look at the mutex, and the holder's release of
// the mutex against its look at the marks (no data travels through it: marks are atomics and
// texts are guarded by the mutex). ThreadSanitizer does not model fences and warns about them;
// it has nothing to check here, so its build leaves the fence out.
inline void FullFence() {
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace

MetadataWriter::RequestScope::RequestScope() { ++request_scope_depth; }
MetadataWriter::RequestScope::~RequestScope() { --request_scope_depth; }

MetadataWriter::Wait MetadataWriter::WaitOfThisThread() {
  return request_scope_depth > 0 ? Wait::kYes : Wait::kNo;
}

MetadataWriter::MetadataWriter(std::mutex& mutex, EngineDatabase& database)
    : mutex_(mutex), database_(database) {}

std::size_t MetadataWriter::AddValue(std::string key, Serialise serialise,
                                     StoreFailed store_failed) {
  // Without revisions every Save builds the text and compares it with the stored one.
  return AddRevisedValue(
      std::move(key),
      [serialise = std::move(serialise)](std::uint64_t&) { return serialise(); },
      std::move(store_failed));
}

std::size_t MetadataWriter::AddRevisedValue(std::string key, RevisedSerialise serialise,
                                            StoreFailed store_failed) {
  std::lock_guard lock(mutex_);
  const std::size_t handle = count_.load();
  Value& value = values_.at(handle);
  value.key = std::move(key);
  value.serialise = std::move(serialise);
  value.store_failed = std::move(store_failed);
  count_.store(handle + 1, std::memory_order_release);
  return handle;
}

void MetadataWriter::Save(std::size_t handle, Wait wait) {
  values_[handle].changed.store(true);
  // Pairs with the fence after the holder's unlock: either the holder sees the mark, or this
  // thread's try_lock sees the mutex free.
  FullFence();
  for (;;) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (wait == Wait::kYes) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return;  // the holder stores the mark before it lets go
    }
    StoreChangedLocked();
    lock.unlock();
    FullFence();
    // A thread that could not wait may have marked a value after the last pass.
    if (!AnyChanged()) return;
    wait = Wait::kNo;  // whoever holds the mutex now will store it
  }
}

bool MetadataWriter::AnyChanged() const {
  const std::size_t count = count_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    if (values_[i].changed.load()) return true;
  }
  return false;
}

void MetadataWriter::StoreChangedLocked() {
  bool again = true;
  while (again) {
    again = false;
    const std::size_t count = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
      Value& value = values_[i];
      if (!value.changed.exchange(false)) continue;
      again = true;
      std::uint64_t revision = value.stored_revision;
      std::optional<std::string> text = value.serialise(revision);
      if (!text) continue;
      if (text != value.last_stored) {
        Status stored = database_.SetMetadata(value.key, *text);
        if (stored.failed()) {
          // The revision stays, so the next Save tries this text again.
          if (stored.error().code != "db.not_open" && value.store_failed) {
            value.store_failed(stored.error());
          }
          continue;
        }
        value.last_stored = std::move(text);
      }
      value.stored_revision = revision;
    }
  }
}

}  // namespace quarnelo
