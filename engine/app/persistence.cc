/*
 * Turns marked values into text and writes the changed texts to the database, on the caller's
 * thread or on a background thread. Save only sets an atomic mark. Both routes then meet in
 * StoreChangedLocked, which clears the marks and does the writing under the shared mutex. The
 * wake-up mutex and that shared mutex are never held together here, so marking a value cannot
 * block behind a database write.
 */
#include "app/persistence.h"

#include <utility>

#include "platform/thread.h"

namespace quarnelo {
namespace {

// A depth instead of a flag lets scopes nest: when an inner scope ends, 2 falls to 1 and the
// thread still waits.
thread_local int request_scope_depth = 0;

}  // namespace

MetadataWriter::RequestScope::RequestScope() { ++request_scope_depth; }
MetadataWriter::RequestScope::~RequestScope() { --request_scope_depth; }

MetadataWriter::Wait MetadataWriter::WaitOfThisThread() {
  return request_scope_depth > 0 ? Wait::kYes : Wait::kNo;
}

MetadataWriter::MetadataWriter(std::mutex& mutex, EngineDatabase& database)
    : mutex_(mutex), database_(database) {}

MetadataWriter::~MetadataWriter() { JoinThread(); }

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
  // With four slots, a fifth registration asks for index 4 and at() throws before count_ has
  // changed.
  Value& value = values_.at(handle);
  value.key = std::move(key);
  value.serialise = std::move(serialise);
  value.store_failed = std::move(store_failed);
  count_.store(handle + 1, std::memory_order_release);
  return handle;
}

Status MetadataWriter::Start() {
  {
    std::lock_guard wake(wake_mutex_);
    // Without this reset, a thread started after a Stop would leave at its first wait.
    stopping_ = false;
  }
  QUARNELO_ASSIGN_OR_RETURN(thread_, platform::StartThread("persist", [this] { PersistLoop(); }));
  return {};
}

void MetadataWriter::Stop() {
  // Joining first lets the final pass pick up marks the thread left behind when it saw stopping_.
  JoinThread();
  StoreChanged();
}

void MetadataWriter::JoinThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard wake(wake_mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void MetadataWriter::Save(std::size_t handle, Wait wait) {
  // The index is unchecked, so the handle must come from a registration.
  values_[handle].changed.store(true);
  if (wait == Wait::kYes) {
    StoreChanged();
    return;
  }
  // The mark comes before the wake-up, and the thread clears the wake-up before its pass reads the
  // marks, so a mark its pass missed always finds the wake-up set again.
  {
    std::lock_guard wake(wake_mutex_);
    woken_ = true;
  }
  wake_.notify_one();
}

void MetadataWriter::PersistLoop() {
  std::unique_lock wake(wake_mutex_);
  for (;;) {
    wake_.wait(wake, [this] { return woken_ || stopping_; });
    if (stopping_) return;  // Stop stores what is left
    woken_ = false;
    wake.unlock();
    StoreChanged();
    wake.lock();
  }
}

void MetadataWriter::StoreChanged() {
  std::lock_guard lock(mutex_);
  StoreChangedLocked();
}

void MetadataWriter::StoreChangedLocked() {
  bool again = true;
  while (again) {
    again = false;
    const std::size_t count = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
      Value& value = values_[i];
      // The mark is cleared before serialising, so a change made meanwhile sets it again and the
      // next round stores it. Clearing it afterwards could lose that change.
      if (!value.changed.exchange(false)) continue;
      again = true;
      // The serialiser gets a copy, which is committed only once its text is known to be stored.
      // If revision 5 is stored and revision 7 gives the same text, nothing is written but 7 is
      // remembered.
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
          // The mark stays cleared after a failure, so the loop ends instead of retrying forever.
          continue;
        }
        value.last_stored = std::move(text);
      }
      value.stored_revision = revision;
    }
  }
}

}  // namespace quarnelo
