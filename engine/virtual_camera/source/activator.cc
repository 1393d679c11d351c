/*
 * Builds the object through which the camera service obtains its media source. CreateActivator
 * sets one attribute on a fresh object and hands it out; the first ActivateObject creates and
 * initialises the source, and later calls query that same source until DetachObject drops it.
 */
#include <mutex>
#include <new>

#include "virtual_camera/source/attributes_impl.h"
#include "virtual_camera/source/media_source.h"

namespace quarnelo::virtual_camera::source {
namespace {

// The activation object: an attribute store the camera service may read and extend, and the
// media source it makes on demand and keeps until detached.
class Activator final : public AttributesImpl<IMFActivate> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return QueryAttributesObject(this, IID_IMFActivate, iid, object);
  }
  QUARNELO_COM_REFCOUNTED

  HRESULT Construct() { return data_.SetUINT32(MF_VIRTUALCAMERA_PROVIDE_ASSOCIATED_CAMERA_SOURCES, 1); }

  HRESULT ActivateObject(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    std::lock_guard lock(mutex_);
    if (!source_) {
      auto made = ComPtr<MediaSource>::Attach(new (std::nothrow) MediaSource());
      if (!made) return E_OUTOFMEMORY;
      // source_ is set only after Initialize succeeds, so a failure leaves it empty and the next
      // call starts afresh.
      const HRESULT hr = made->Initialize(this);
      if (Failed(hr)) return hr;
      source_ = std::move(made);
    }
    return static_cast<IMFMediaSourceEx*>(source_.Get())->QueryInterface(iid, object);
  }

  HRESULT ShutdownObject() override {
    std::lock_guard lock(mutex_);
    return source_ ? source_->Shutdown() : S_OK;
  }

  HRESULT DetachObject() override {
    // Declared before the lock and so destroyed after the unlock: the reference is released
    // without mutex_ held.
    ComPtr<MediaSource> released;
    std::lock_guard lock(mutex_);
    released = std::move(source_);
    return S_OK;
  }

 private:
  ~Activator() = default;
  RefCount refs_;
  ModuleLock module_lock_;
  std::mutex mutex_;
  ComPtr<MediaSource> source_;  // guarded by mutex_
};

}  // namespace

HRESULT CreateActivator(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  auto* activator = new (std::nothrow) Activator();
  if (activator == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = activator->Construct();
  if (Succeeded(hr)) hr = activator->QueryInterface(iid, object);
  // Drops the creation reference. After a successful query the caller's own reference keeps the
  // object alive; otherwise it ends here.
  activator->Release();
  return hr;
}

}  // namespace quarnelo::virtual_camera::source
