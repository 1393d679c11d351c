/*
 * Stands in for the small part of Direct3D 11 and DXGI needed to move BGRA frames, with all the
 * work done by the CPU. A device creates textures over its own memory or opens them by name over a
 * shared texture, and its one context copies and maps them. The context reaches pixels by querying
 * a texture for ITexturePixels, not by casting, so it does not depend on the concrete class.
 * Copying and mapping do not take the keyed mutex: users of a shared texture call AcquireSync
 * before touching its pixels and ReleaseSync afterwards.
 */
#include "virtual_camera/source/graphics.h"

#include <cerrno>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/shared_texture.h"
#include "virtual_camera/source/module.h"

namespace quarnelo::virtual_camera::source {
namespace {

// Answers one identifier of a QueryInterface. `Interface` is named explicitly so that `this` is
// converted to that base before it becomes a void pointer; in a class with several bases, such as
// Texture, each base sits at its own address.
template <typename Interface>
bool AnswerIf(REFIID iid, REFIID wanted, Interface* self, void** object) {
  if (!(iid == wanted)) return false;
  *object = self;
  self->AddRef();
  return true;
}

// A BGRA texture in memory, or one opened by name over a shared texture.
class Texture final : public ID3D11Texture2D, public IDXGIKeyedMutex, public ITexturePixels {
 public:
  Texture(UINT32 width, UINT32 height, std::vector<std::uint8_t> pixels)
      : width_(width), height_(height), pixels_(std::move(pixels)) {}
  // Members are initialized in the order of their declaration, so the width and height are read
  // before `shared` is moved from. `shared_` must stay declared after them.
  explicit Texture(platform::SharedTexture shared)
      : width_(shared.width()), height_(shared.height()), shared_(std::move(shared)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // IUnknown is answered through the same base every time, so two IUnknown pointers to one
    // texture compare equal.
    if (AnswerIf<ID3D11Texture2D>(iid, IID_IUnknown, this, object) ||
        AnswerIf<ID3D11Texture2D>(iid, IID_ID3D11Texture2D, this, object) ||
        AnswerIf<ID3D11Texture2D>(iid, IID_IAgileObject, this, object) ||
        AnswerIf<ITexturePixels>(iid, IID_ITexturePixels, this, object) ||
        (shared_.has_value() && AnswerIf<IDXGIKeyedMutex>(iid, IID_IDXGIKeyedMutex, this, object))) {
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  QUARNELO_COM_REFCOUNTED

  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override {
    if (desc == nullptr) return;
    *desc = D3D11_TEXTURE2D_DESC{width_, height_, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, 1, 0, 0,
                                 D3D11_BIND_SHADER_RESOURCE, 0,
                                 shared_.has_value() ? D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX |
                                                           D3D11_RESOURCE_MISC_SHARED_NTHANDLE
                                                     : 0u};
  }

  // `mutex_` is held for the whole wait, so other AcquireSync and ReleaseSync calls on this object
  // queue behind it.
  HRESULT AcquireSync(UINT64 key, DWORD milliseconds) override {
    std::lock_guard lock(mutex_);
    auto acquired = shared_->Acquire(key, milliseconds);
    if (acquired.failed()) return HresultFromWin32(acquired.error().win32);
    switch (*acquired) {
      case platform::KeyedMutexAcquire::kAcquired: return S_OK;
      // WAIT_ABANDONED and WAIT_TIMEOUT are positive numbers in Windows, so Failed() does not
      // catch them. Callers have to compare the result with these values.
      case platform::KeyedMutexAcquire::kAbandoned: return WAIT_ABANDONED;
      case platform::KeyedMutexAcquire::kTimeout: return WAIT_TIMEOUT;
    }
    return E_FAIL;
  }
  HRESULT ReleaseSync(UINT64 key) override {
    std::lock_guard lock(mutex_);
    return shared_->Release(key).ok() ? S_OK : E_FAIL;
  }

  // Hands out a borrowed pointer that is good while the texture lives. Rows are packed without
  // padding: a width of 1280 gives a pitch of 5120 bytes.
  HRESULT GetPixels(std::uint8_t** data, UINT32* pitch) override {
    if (data == nullptr || pitch == nullptr) return E_POINTER;
    *data = shared_.has_value() ? shared_->pixels() : pixels_.data();
    *pitch = width_ * 4;
    return S_OK;
  }

 private:
  ~Texture() = default;
  RefCount refs_;
  ModuleLock module_lock_;
  const UINT32 width_;
  const UINT32 height_;
  // Empty when `shared_` is set. It is never resized after construction, so pointers from
  // GetPixels do not move.
  std::vector<std::uint8_t> pixels_;
  std::mutex mutex_;
  std::optional<platform::SharedTexture> shared_;  // mutex operations guarded by mutex_
};

// The pixels and size of a texture of any copy of these stand-ins.
struct PixelAccess {
  std::uint8_t* data = nullptr;
  UINT32 pitch = 0;
  D3D11_TEXTURE2D_DESC desc{};
};

// False for a null texture or one that does not offer ITexturePixels. The data pointer remains
// usable after the local reference is gone because the caller still holds the texture.
bool Access(ID3D11Texture2D* texture, PixelAccess* access) {
  if (texture == nullptr) return false;
  ComPtr<ITexturePixels> pixels;
  if (Failed(texture->QueryInterface(IID_ITexturePixels, pixels.PutVoid()))) return false;
  texture->GetDesc(&access->desc);
  return Succeeded(pixels->GetPixels(&access->data, &access->pitch));
}

class Context final : public ID3D11DeviceContext {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (AnswerIf<ID3D11DeviceContext>(iid, IID_IUnknown, this, object) ||
        AnswerIf<ID3D11DeviceContext>(iid, IID_ID3D11DeviceContext, this, object) ||
        AnswerIf<ID3D11DeviceContext>(iid, IID_IAgileObject, this, object)) {
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  QUARNELO_COM_REFCOUNTED

  void CopyResource(ID3D11Texture2D* destination, ID3D11Texture2D* source) override {
    CopySubresourceRegion(destination, 0, 0, 0, 0, source, 0, nullptr);
  }

  // Like a GPU context, misuse (other sizes, a box outside the source) copies nothing.
  void CopySubresourceRegion(ID3D11Texture2D* destination, UINT32 destination_subresource,
                             UINT32 x, UINT32 y, UINT32 z, ID3D11Texture2D* source,
                             UINT32 source_subresource, const D3D11_BOX* box) override {
    PixelAccess to;
    PixelAccess from;
    if (!Access(destination, &to) || !Access(source, &from) || destination == source) return;
    if (destination_subresource != 0 || source_subresource != 0 || z != 0) return;
    // No box means the whole source.
    D3D11_BOX area = box != nullptr ? *box : D3D11_BOX{0, 0, 0, from.desc.Width, from.desc.Height, 1};
    // Requiring left < right and top < bottom also keeps the unsigned subtractions below from
    // wrapping.
    if (area.right > from.desc.Width || area.bottom > from.desc.Height || area.left >= area.right ||
        area.top >= area.bottom) {
      return;
    }
    const UINT32 columns = area.right - area.left;
    const UINT32 rows = area.bottom - area.top;
    // The sums are made in 64 bits. With x = 4294967295 and two columns a 32-bit sum would wrap to
    // 1 and pass; here it is 4294967297 and is refused.
    if (x + static_cast<UINT64>(columns) > to.desc.Width || y + static_cast<UINT64>(rows) > to.desc.Height) return;
    // Copied row by row because the two pitches can differ. With x = 10, y = 2 and a target pitch
    // of 5120, the first row lands at byte 2 * 5120 + 10 * 4 = 10280.
    for (UINT32 row = 0; row < rows; ++row) {
      std::memcpy(to.data + static_cast<std::size_t>(y + row) * to.pitch + static_cast<std::size_t>(x) * 4,
                  from.data + static_cast<std::size_t>(area.top + row) * from.pitch +
                      static_cast<std::size_t>(area.left) * 4,
                  static_cast<std::size_t>(columns) * 4);
    }
  }

  // Gives direct access to the texture's own memory, without a staging copy. Writes take effect at
  // once, which leaves Unmap nothing to do.
  HRESULT Map(ID3D11Texture2D* texture, std::uint8_t** data, UINT32* row_pitch) override {
    if (data == nullptr || row_pitch == nullptr) return E_POINTER;
    PixelAccess access;
    if (!Access(texture, &access)) return E_INVALIDARG;
    *data = access.data;
    *row_pitch = access.pitch;
    return S_OK;
  }
  void Unmap(ID3D11Texture2D* texture) override {}

 private:
  ~Context() = default;
  RefCount refs_;
  ModuleLock module_lock_;
};

// Needs a terminated, non-null string. Other characters are replaced and not dropped, so a foreign
// name cannot shrink into a different valid one: "a", U+00E9, "b" becomes "a?b", not "ab".
std::string Narrow(const WCHAR* text) {
  std::string out;
  for (std::size_t i = 0; text[i] != 0; ++i) {
    // Object names are ASCII; anything else cannot name a texture of ours.
    out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
  }
  return out;
}

// Translates errno values, whose numbering differs from that of Windows errors: EACCES is 13 on
// Linux, but access denied has to become 0x80070005, built from 5.
HRESULT HresultFromErrno(std::uint32_t error) {
  switch (error) {
    case ENOENT: return HresultFromWin32(kErrorFileNotFound);
    case EACCES: case EPERM: return HresultFromWin32(kErrorAccessDenied);
    case ENOMEM: return E_OUTOFMEMORY;
    default: return E_INVALIDARG;
  }
}

class Device final : public ID3D11Device1 {
 public:
  // The context holds no reference to the device, so the two form no cycle and a context may
  // outlive its device. A failed allocation throws; D3D11CreateDevice catches it.
  Device() : context_(ComPtr<ID3D11DeviceContext>::Attach(new Context())) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (AnswerIf<ID3D11Device1>(iid, IID_IUnknown, this, object) ||
        AnswerIf<ID3D11Device1>(iid, IID_ID3D11Device, this, object) ||
        AnswerIf<ID3D11Device1>(iid, IID_ID3D11Device1, this, object) ||
        AnswerIf<ID3D11Device1>(iid, IID_IAgileObject, this, object)) {
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  QUARNELO_COM_REFCOUNTED

  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const void* initial_data,
                          ID3D11Texture2D** texture) override {
    if (desc == nullptr || texture == nullptr) return E_POINTER;
    *texture = nullptr;
    // The size limits cap one texture at 16384 * 16384 * 4 bytes, which is 1 GiB.
    if (desc->Format != DXGI_FORMAT_B8G8R8A8_UNORM || desc->Width == 0 || desc->Height == 0 ||
        desc->Width > 16384 || desc->Height > 16384) {
      return E_INVALIDARG;
    }
    try {
      // The vector starts zeroed, so a texture without initial data is all zero bytes. Initial
      // data must be tightly packed and complete: 1280 x 720 reads 3,686,400 bytes.
      std::vector<std::uint8_t> pixels(static_cast<std::size_t>(desc->Width) * desc->Height * 4);
      if (initial_data != nullptr) std::memcpy(pixels.data(), initial_data, pixels.size());
      *texture = new Texture(desc->Width, desc->Height, std::move(pixels));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  void GetImmediateContext(ID3D11DeviceContext** context) override {
    if (context != nullptr) context_.CopyTo(context);
  }

  HRESULT OpenSharedResourceByName(const WCHAR* name, DWORD access, REFIID iid,
                                   void** resource) override {
    if (name == nullptr || resource == nullptr) return E_POINTER;
    *resource = nullptr;
    auto opened = platform::SharedTexture::Open(Narrow(name));
    if (opened.failed()) return HresultFromErrno(opened.error().win32);
    auto* texture = new (std::nothrow) Texture(std::move(*opened));
    if (texture == nullptr) return E_OUTOFMEMORY;
    // A successful query adds the caller's reference, and the Release below drops the one from
    // creation. If `iid` is not supported, that Release destroys the texture and closes the opened
    // share with it.
    const HRESULT hr = static_cast<ID3D11Texture2D*>(texture)->QueryInterface(iid, resource);
    static_cast<ID3D11Texture2D*>(texture)->Release();
    return hr;
  }

 private:
  ~Device() = default;
  RefCount refs_;
  ModuleLock module_lock_;
  ComPtr<ID3D11DeviceContext> context_;
};

class Adapter final : public IDXGIAdapter1 {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (AnswerIf<IDXGIAdapter1>(iid, IID_IUnknown, this, object) ||
        AnswerIf<IDXGIAdapter1>(iid, IID_IDXGIAdapter1, this, object)) {
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  QUARNELO_COM_REFCOUNTED
  HRESULT GetAdapterIndex(UINT32* index) override {
    if (index == nullptr) return E_POINTER;
    *index = 0;
    return S_OK;
  }

 private:
  ~Adapter() = default;
  RefCount refs_;
  ModuleLock module_lock_;
};

class Factory final : public IDXGIFactory1 {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (AnswerIf<IDXGIFactory1>(iid, IID_IUnknown, this, object) ||
        AnswerIf<IDXGIFactory1>(iid, IID_IDXGIFactory1, this, object)) {
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  QUARNELO_COM_REFCOUNTED
  HRESULT EnumAdapters1(UINT32 index, IDXGIAdapter1** adapter) override {
    if (adapter == nullptr) return E_POINTER;
    *adapter = nullptr;
    // There is just one adapter, so a loop over rising indexes ends at 1. Each call makes a new
    // object; compare adapters by GetAdapterIndex, not by pointer.
    if (index != 0) return DXGI_ERROR_NOT_FOUND;
    *adapter = new (std::nothrow) Adapter();
    return *adapter == nullptr ? E_OUTOFMEMORY : S_OK;
  }

 private:
  ~Factory() = default;
  RefCount refs_;
  ModuleLock module_lock_;
};

}  // namespace

HRESULT CreateDXGIFactory1(REFIID iid, void** factory) {
  if (factory == nullptr) return E_POINTER;
  *factory = nullptr;
  auto* made = new (std::nothrow) Factory();
  if (made == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = made->QueryInterface(iid, factory);
  // Drops the creation reference: the caller's reference remains after a successful query, and
  // after a failed one the factory is destroyed here.
  made->Release();
  return hr;
}

// Either out pointer may be null. Both are cleared first, so they are null when E_OUTOFMEMORY is
// returned.
HRESULT D3D11CreateDevice(IDXGIAdapter1* adapter, UINT32 flags, ID3D11Device** device,
                          ID3D11DeviceContext** context) {
  if (device != nullptr) *device = nullptr;
  if (context != nullptr) *context = nullptr;
  Device* made = nullptr;
  try {
    made = new Device();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Has to come before the Release below, which destroys the device when the caller wants only the
  // context. The reference added here keeps the context alive.
  if (context != nullptr) made->GetImmediateContext(context);
  if (device != nullptr) {
    *device = made;
  } else {
    made->Release();
  }
  return S_OK;
}

}  // namespace quarnelo::virtual_camera::source
