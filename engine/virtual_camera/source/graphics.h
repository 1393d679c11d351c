// Graphics stand-ins of the camera media source, in the binary form of com.h: one CPU adapter, a
// device with its immediate context, BGRA textures in memory, and textures opened by name over
// the engine's shared textures (platform/shared_texture.h) with their keyed mutex. Only what the
// media source and its loaders call exists.
//
// A named texture is the shared memory object of SharedMemoryObjectName(name): opening checks its
// size and header before mapping it, so a short or alien object gives an error, never SIGBUS.
// AcquireSync returns S_OK, WAIT_ABANDONED (the holder died holding it; the caller now holds it)
// or WAIT_TIMEOUT; ReleaseSync fails with E_FAIL when the caller does not hold it.
//
// Thread-safety: devices and textures may be shared between threads; a keyed mutex is acquired
// and released on one thread (the shared texture's rule), and a context is used by one thread at
// a time.
#pragma once

#include <cstdint>

#include "virtual_camera/source/com.h"

namespace quarnelo::virtual_camera::source {

inline constexpr HRESULT WAIT_ABANDONED = 0x80;
inline constexpr HRESULT WAIT_TIMEOUT = 0x102;
inline constexpr HRESULT DXGI_ERROR_NOT_FOUND = MakeHresult(0x887A0002);
inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = MakeHresult(0x887A0001);

inline constexpr std::uint32_t DXGI_FORMAT_B8G8R8A8_UNORM = 87;
inline constexpr std::uint32_t D3D11_BIND_SHADER_RESOURCE = 8;
inline constexpr std::uint32_t D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100;
inline constexpr std::uint32_t D3D11_RESOURCE_MISC_SHARED_NTHANDLE = 0x800;
inline constexpr DWORD DXGI_SHARED_RESOURCE_READ = 0x80000000;
inline constexpr DWORD DXGI_SHARED_RESOURCE_WRITE = 1;

struct D3D11_TEXTURE2D_DESC {
  UINT32 Width;
  UINT32 Height;
  UINT32 MipLevels;
  UINT32 ArraySize;
  UINT32 Format;
  UINT32 SampleCount;
  UINT32 SampleQuality;
  UINT32 Usage;
  UINT32 BindFlags;
  UINT32 CPUAccessFlags;
  UINT32 MiscFlags;
};

struct D3D11_BOX {
  UINT32 left, top, front, right, bottom, back;
};

class ID3D11Texture2D : public IUnknown {
 public:
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};

class IDXGIKeyedMutex : public IUnknown {
 public:
  virtual HRESULT AcquireSync(UINT64 key, DWORD milliseconds) = 0;
  virtual HRESULT ReleaseSync(UINT64 key) = 0;
};

class ID3D11DeviceContext : public IUnknown {
 public:
  virtual void CopyResource(ID3D11Texture2D* destination, ID3D11Texture2D* source) = 0;
  virtual void CopySubresourceRegion(ID3D11Texture2D* destination, UINT32 destination_subresource,
                                     UINT32 x, UINT32 y, UINT32 z, ID3D11Texture2D* source,
                                     UINT32 source_subresource, const D3D11_BOX* box) = 0;
  // Reads and writes the pixels of a texture the caller made (stand-in for a staging map).
  virtual HRESULT Map(ID3D11Texture2D* texture, std::uint8_t** data, UINT32* row_pitch) = 0;
  virtual void Unmap(ID3D11Texture2D* texture) = 0;
};

class ID3D11Device : public IUnknown {
 public:
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const void* initial_data,
                                  ID3D11Texture2D** texture) = 0;
  virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;
};

class ID3D11Device1 : public ID3D11Device {
 public:
  virtual HRESULT OpenSharedResourceByName(const WCHAR* name, DWORD access, REFIID iid,
                                           void** resource) = 0;
};

// The pixels of a texture of these stand-ins, whichever copy of them made it: BGRA rows `pitch`
// bytes apart. For a named texture they are meaningful only while its keyed mutex is held.
class ITexturePixels : public IUnknown {
 public:
  virtual HRESULT GetPixels(std::uint8_t** data, UINT32* pitch) = 0;
};

class IDXGIAdapter1 : public IUnknown {
 public:
  virtual HRESULT GetAdapterIndex(UINT32* index) = 0;
};

class IDXGIFactory1 : public IUnknown {
 public:
  virtual HRESULT EnumAdapters1(UINT32 index, IDXGIAdapter1** adapter) = 0;
};

inline constexpr IID IID_ID3D11Texture2D{0x6F15AAF2, 0xD208, 0x4E89, {0x9A, 0xB4, 0x48, 0x95, 0x35, 0xD3, 0x4F, 0x9C}};
inline constexpr IID IID_IDXGIKeyedMutex{0x9D8E1289, 0xD7B3, 0x465F, {0x81, 0x26, 0x25, 0x0E, 0x34, 0x9A, 0xF8, 0x5D}};
inline constexpr IID IID_ID3D11DeviceContext{0xC0BFA96C, 0xE089, 0x44FB, {0x8E, 0xAF, 0x26, 0xF8, 0x79, 0x61, 0x90, 0xDA}};
inline constexpr IID IID_ID3D11Device{0xDB6F6DDB, 0xAC77, 0x4E88, {0x82, 0x53, 0x81, 0x9D, 0xF9, 0xBB, 0xF1, 0x40}};
inline constexpr IID IID_ID3D11Device1{0xA04BFB29, 0x08EF, 0x43D6, {0xA4, 0x9C, 0xA9, 0xBD, 0xBD, 0xCB, 0xE6, 0x86}};
inline constexpr IID IID_ITexturePixels{0x5A0C3E4B, 0x7F21, 0x4C1D, {0x9B, 0x3E, 0x51, 0x6A, 0x0D, 0x2C, 0x88, 0x17}};
inline constexpr IID IID_IDXGIAdapter1{0x29038F61, 0x3839, 0x4626, {0x91, 0xFD, 0x08, 0x68, 0x79, 0x01, 0x1A, 0x05}};
inline constexpr IID IID_IDXGIFactory1{0x770AAE78, 0xF26F, 0x4DBA, {0xA8, 0x29, 0x25, 0x3C, 0x83, 0xD1, 0xB3, 0x87}};

// A factory listing the one CPU adapter.
HRESULT CreateDXGIFactory1(REFIID iid, void** factory);
// A device on `adapter` (null: the CPU adapter) with its immediate context; either out may be
// null. The flags and feature levels are accepted and ignored.
HRESULT D3D11CreateDevice(IDXGIAdapter1* adapter, UINT32 flags, ID3D11Device** device,
                          ID3D11DeviceContext** context);

}  // namespace quarnelo::virtual_camera::source
