// PublishedOwner: an owner that start-up fills on the main thread while other threads may
// already read it. Callbacks installed early (a preview start reaching the first-preview and
// canvas callbacks, a scene change reaching the scene-content callback) read owners that later
// start-up steps create (the audio engine and mixer, the output manager, the virtual camera, the
// safe indicator); a plain std::unique_ptr assigned meanwhile is a data race. Publish stores the
// pointer with release after the object is fully built, readers load it with acquire, so a reader
// sees either nothing or the whole object.
//
// Thread-safety: Publish and Reset run on the main thread only (start-up and shutdown); get,
// the bool conversion and -> from any thread. Shutdown clears the pointer before it destroys the
// object, and must first stop every thread that may still be using the object it got (as it
// does for every owner).
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace quarnelo {

template <typename T>
class PublishedOwner {
 public:
  PublishedOwner() = default;
  PublishedOwner(const PublishedOwner&) = delete;
  PublishedOwner& operator=(const PublishedOwner&) = delete;
  ~PublishedOwner() { Reset(); }

  // Takes `owned` over and makes it visible to readers; a previous object is cleared first.
  void Publish(std::unique_ptr<T> owned) {
    Reset();
    owned_ = std::move(owned);
    pointer_.store(owned_.get(), std::memory_order_release);
  }

  // Hides the object from readers, then destroys it.
  void Reset() {
    pointer_.store(nullptr, std::memory_order_release);
    owned_.reset();
  }

  // Readers: take the pointer once and use that copy, so a check and a use see the same object.
  [[nodiscard]] T* get() const { return pointer_.load(std::memory_order_acquire); }
  explicit operator bool() const { return get() != nullptr; }
  T* operator->() const { return get(); }

 private:
  std::unique_ptr<T> owned_;  // main thread only
  std::atomic<T*> pointer_{nullptr};
};

}  // namespace quarnelo
