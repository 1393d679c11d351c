// Samples, texture buffers, the device manager and the video sample allocator.
#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "virtual_camera/source/attributes_impl.h"
#include "virtual_camera/source/graphics.h"
#include "virtual_camera/source/module.h"

namespace quarnelo::virtual_camera::source {
namespace {

class Sample final : public AttributesImpl<IMFSample> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return QueryAttributesObject(this, IID_IMFSample, iid, object);
  }
  QUARNELO_COM_REFCOUNTED

  HRESULT GetSampleTime(LONGLONG* time) override { return Read(time_, time); }
  HRESULT SetSampleTime(LONGLONG time) override { return Write(time_, time); }
  HRESULT GetSampleDuration(LONGLONG* duration) override { return Read(duration_, duration); }
  HRESULT SetSampleDuration(LONGLONG duration) override { return Write(duration_, duration); }
  HRESULT GetBufferCount(DWORD* count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *count = static_cast<DWORD>(buffers_.size());
    return S_OK;
  }
  HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) override {
    if (buffer == nullptr) return E_POINTER;
    *buffer = nullptr;
    std::lock_guard lock(mutex_);
    if (index >= buffers_.size()) return E_INVALIDARG;
    buffers_[index].CopyTo(buffer);
    return S_OK;
  }
  HRESULT AddBuffer(IMFMediaBuffer* buffer) override {
    if (buffer == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    try {
      buffers_.push_back(ComPtr<IMFMediaBuffer>::Share(buffer));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT RemoveAllBuffers() override {
    std::lock_guard lock(mutex_);
    buffers_.clear();
    return S_OK;
  }

  // Back to a fresh state before the allocator hands the sample out again.
  void Recycle() {
    data_.DeleteAllItems();
    std::lock_guard lock(mutex_);
    time_ = 0;
    duration_ = 0;
    has_time_ = false;
    has_duration_ = false;
  }

 private:
  ~Sample() = default;
  HRESULT Read(const LONGLONG& field, LONGLONG* out) {
    if (out == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    const bool set = &field == &time_ ? has_time_ : has_duration_;
    if (!set) return MF_E_ATTRIBUTENOTFOUND;
    *out = field;
    return S_OK;
  }
  HRESULT Write(LONGLONG& field, LONGLONG value) {
    std::lock_guard lock(mutex_);
    field = value;
    (&field == &time_ ? has_time_ : has_duration_) = true;
    return S_OK;
  }

  RefCount refs_;
  ModuleLock module_lock_;
  std::mutex mutex_;
  std::vector<ComPtr<IMFMediaBuffer>> buffers_;  // guarded by mutex_
  LONGLONG time_ = 0;                            // guarded by mutex_
  LONGLONG duration_ = 0;                        // guarded by mutex_
  bool has_time_ = false;                        // guarded by mutex_
  bool has_duration_ = false;                    // guarded by mutex_
};

class TextureBuffer final : public IMFMediaBuffer, public IMFDXGIBuffer {
 public:
  TextureBuffer(ComPtr<ID3D11Texture2D> texture, UINT32 index) : texture_(std::move(texture)), index_(index) {
    D3D11_TEXTURE2D_DESC desc{};
    texture_->GetDesc(&desc);
    max_length_ = desc.Width * desc.Height * 4;
    current_length_ = max_length_;
  }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IMFMediaBuffer || iid == IID_IAgileObject) {
      *object = static_cast<IMFMediaBuffer*>(this);
    } else if (iid == IID_IMFDXGIBuffer) {
      *object = static_cast<IMFDXGIBuffer*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  QUARNELO_COM_REFCOUNTED

  HRESULT Lock(std::uint8_t** data, DWORD* max_length, DWORD* current_length) override {
    if (data == nullptr) return E_POINTER;
    ComPtr<ITexturePixels> pixels;
    HRESULT hr = texture_->QueryInterface(IID_ITexturePixels, pixels.PutVoid());
    if (Failed(hr)) return hr;
    UINT32 pitch = 0;
    hr = pixels->GetPixels(data, &pitch);
    if (max_length != nullptr) *max_length = max_length_;
    if (current_length != nullptr) *current_length = current_length_;
    return hr;
  }
  HRESULT Unlock() override { return S_OK; }
  HRESULT GetCurrentLength(DWORD* length) override {
    if (length == nullptr) return E_POINTER;
    *length = current_length_;
    return S_OK;
  }
  HRESULT SetCurrentLength(DWORD length) override {
    if (length > max_length_) return E_INVALIDARG;
    current_length_ = length;
    return S_OK;
  }
  HRESULT GetMaxLength(DWORD* length) override {
    if (length == nullptr) return E_POINTER;
    *length = max_length_;
    return S_OK;
  }

  HRESULT GetResource(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    return texture_->QueryInterface(iid, object);
  }
  HRESULT GetSubresourceIndex(UINT32* index) override {
    if (index == nullptr) return E_POINTER;
    *index = index_;
    return S_OK;
  }

 private:
  ~TextureBuffer() = default;
  RefCount refs_;
  ModuleLock module_lock_;
  const ComPtr<ID3D11Texture2D> texture_;
  const UINT32 index_;
  DWORD max_length_ = 0;
  std::atomic<DWORD> current_length_{0};
};

class DeviceManager final : public IMFDXGIDeviceManager {
 public:
  explicit DeviceManager(UINT32 token) : token_(token) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IMFDXGIDeviceManager || iid == IID_IAgileObject) {
      *object = static_cast<IMFDXGIDeviceManager*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  QUARNELO_COM_REFCOUNTED

  HRESULT CloseDeviceHandle(HANDLE device) override {
    std::lock_guard lock(mutex_);
    return std::erase(handles_, device) == 0 ? E_INVALIDARG : S_OK;
  }
  HRESULT GetVideoService(HANDLE device, REFIID iid, void** service) override {
    if (service == nullptr) return E_POINTER;
    *service = nullptr;
    std::lock_guard lock(mutex_);
    if (!device_) return MF_E_NOT_INITIALIZED;
    if (std::find(handles_.begin(), handles_.end(), device) == handles_.end()) return E_INVALIDARG;
    return device_->QueryInterface(iid, service);
  }
  HRESULT LockDevice(HANDLE device, REFIID iid, void** service, BOOL block) override {
    return GetVideoService(device, iid, service);
  }
  HRESULT OpenDeviceHandle(HANDLE* device) override {
    if (device == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (!device_) return MF_E_NOT_INITIALIZED;
    *device = reinterpret_cast<HANDLE>(++next_handle_);
    handles_.push_back(*device);
    return S_OK;
  }
  HRESULT ResetDevice(IUnknown* device, UINT32 token) override {
    if (device == nullptr) return E_POINTER;
    if (token != token_) return E_INVALIDARG;
    ComPtr<ID3D11Device> d3d;
    HRESULT hr = device->QueryInterface(IID_ID3D11Device, d3d.PutVoid());
    if (Failed(hr)) return hr;
    std::lock_guard lock(mutex_);
    device_ = std::move(d3d);
    handles_.clear();
    return S_OK;
  }
  HRESULT TestDevice(HANDLE device) override { return S_OK; }
  HRESULT UnlockDevice(HANDLE device, BOOL save_state) override { return S_OK; }

 private:
  ~DeviceManager() = default;
  RefCount refs_;
  ModuleLock module_lock_;
  const UINT32 token_;
  std::mutex mutex_;
  ComPtr<ID3D11Device> device_;  // guarded by mutex_
  std::vector<HANDLE> handles_;  // guarded by mutex_
  std::uintptr_t next_handle_ = 0;
};

class SampleAllocator final : public IMFVideoSampleAllocatorEx {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IMFVideoSampleAllocator || iid == IID_IMFVideoSampleAllocatorEx ||
        iid == IID_IAgileObject) {
      *object = static_cast<IMFVideoSampleAllocatorEx*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  QUARNELO_COM_REFCOUNTED

  HRESULT SetDirectXManager(IUnknown* manager) override {
    ComPtr<IMFDXGIDeviceManager> held;
    if (manager != nullptr) {
      const HRESULT hr = manager->QueryInterface(IID_IMFDXGIDeviceManager, held.PutVoid());
      if (Failed(hr)) return hr;
    }
    std::lock_guard lock(mutex_);
    manager_ = std::move(held);
    return S_OK;
  }
  HRESULT UninitializeSampleAllocator() override {
    std::lock_guard lock(mutex_);
    samples_.clear();
    return S_OK;
  }
  HRESULT InitializeSampleAllocator(DWORD requested_frames, IMFMediaType* type) override {
    return InitializeSampleAllocatorEx(requested_frames, requested_frames, nullptr, type);
  }
  HRESULT InitializeSampleAllocatorEx(DWORD initial_samples, DWORD maximum_samples,
                                      IMFAttributes* attributes, IMFMediaType* type) override {
    if (type == nullptr) return E_POINTER;
    if (initial_samples == 0 || initial_samples > 64) return E_INVALIDARG;
    UINT64 size = 0;
    if (Failed(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) return MF_E_INVALIDMEDIATYPE;
    const D3D11_TEXTURE2D_DESC desc{static_cast<UINT32>(size >> 32), static_cast<UINT32>(size), 1, 1,
                                    DXGI_FORMAT_B8G8R8A8_UNORM, 1, 0, 0, D3D11_BIND_SHADER_RESOURCE, 0, 0};
    std::lock_guard lock(mutex_);
    if (!manager_) return MF_E_NOT_INITIALIZED;
    ComPtr<ID3D11Device> device;
    HRESULT hr = DeviceOf(device);
    if (Failed(hr)) return hr;
    std::vector<ComPtr<Sample>> made;
    for (DWORD i = 0; i < initial_samples; ++i) {
      ComPtr<ID3D11Texture2D> texture;
      hr = device->CreateTexture2D(&desc, nullptr, texture.Put());
      if (Failed(hr)) return hr;
      auto* buffer = new (std::nothrow) TextureBuffer(std::move(texture), 0);
      auto* sample = new (std::nothrow) Sample();
      if (buffer == nullptr || sample == nullptr) {
        if (buffer != nullptr) buffer->Release();
        if (sample != nullptr) sample->Release();
        return E_OUTOFMEMORY;
      }
      sample->AddBuffer(buffer);
      buffer->Release();
      made.push_back(ComPtr<Sample>::Attach(sample));
    }
    samples_ = std::move(made);
    return S_OK;
  }
  // A sample is free while only the allocator holds it.
  HRESULT AllocateSample(IMFSample** sample) override {
    if (sample == nullptr) return E_POINTER;
    *sample = nullptr;
    std::lock_guard lock(mutex_);
    if (samples_.empty()) return MF_E_NOT_INITIALIZED;
    for (auto& candidate : samples_) {
      if (candidate->AddRef() == 2) {
        candidate->Recycle();
        *sample = candidate.Get();
        return S_OK;
      }
      candidate->Release();
    }
    return MF_E_SAMPLEALLOCATOR_EMPTY;
  }

 private:
  ~SampleAllocator() = default;

  // REQUIRES: mutex_ held and a manager set.
  HRESULT DeviceOf(ComPtr<ID3D11Device>& device) {
    HANDLE handle = nullptr;
    HRESULT hr = manager_->OpenDeviceHandle(&handle);
    if (Failed(hr)) return hr;
    hr = manager_->GetVideoService(handle, IID_ID3D11Device, device.PutVoid());
    manager_->CloseDeviceHandle(handle);
    return hr;
  }

  RefCount refs_;
  ModuleLock module_lock_;
  std::mutex mutex_;
  ComPtr<IMFDXGIDeviceManager> manager_;  // guarded by mutex_
  std::vector<ComPtr<Sample>> samples_;    // guarded by mutex_
};

}  // namespace

HRESULT MFCreateSample(IMFSample** sample) {
  if (sample == nullptr) return E_POINTER;
  *sample = new (std::nothrow) Sample();
  return *sample == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT MFCreateDXGISurfaceBuffer(REFIID iid, IUnknown* texture, UINT32 index, BOOL bottom_up,
                                  IMFMediaBuffer** buffer) {
  if (texture == nullptr || buffer == nullptr) return E_POINTER;
  *buffer = nullptr;
  ComPtr<ID3D11Texture2D> d3d;
  const HRESULT hr = texture->QueryInterface(IID_ID3D11Texture2D, d3d.PutVoid());
  if (Failed(hr)) return hr;
  *buffer = new (std::nothrow) TextureBuffer(std::move(d3d), index);
  return *buffer == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT MFCreateDXGIDeviceManager(UINT32* reset_token, IMFDXGIDeviceManager** manager) {
  if (reset_token == nullptr || manager == nullptr) return E_POINTER;
  static std::atomic<UINT32> next_token{1};
  *reset_token = next_token.fetch_add(1);
  *manager = new (std::nothrow) DeviceManager(*reset_token);
  return *manager == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT MFCreateVideoSampleAllocatorEx(REFIID iid, void** allocator) {
  if (allocator == nullptr) return E_POINTER;
  *allocator = nullptr;
  auto* made = new (std::nothrow) SampleAllocator();
  if (made == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = made->QueryInterface(iid, allocator);
  made->Release();
  return hr;
}

}  // namespace quarnelo::virtual_camera::source
