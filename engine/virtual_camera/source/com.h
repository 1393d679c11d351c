// The minimal COM-style binary interface shared by the camera media source library and whoever
// loads it (the camera harness, the tests).
//
// Interfaces are classes of pure virtual functions without a virtual destructor: with the Itanium
// ABI a virtual destructor would add two slots, so slot N of an interface is exactly its N-th
// declared method after the base's. HRESULT is a 32-bit integer, WCHAR is char16_t (wchar_t is
// four bytes here), and the task allocator is malloc/free.
//
// Objects are reference counted with atomic counts; Release of the last reference destroys the
// object. No method lets an exception out.
//
// Thread-safety: the helpers here are stateless or atomic; ComPtr is a value owned by one thread
// at a time like any smart pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quarnelo::virtual_camera::source {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using LONGLONG = std::int64_t;
using BOOL = std::int32_t;
using WCHAR = char16_t;

struct GUID {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
  friend bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
using REFIID = const GUID&;
using REFGUID = const GUID&;

inline constexpr GUID kGuidNull{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

constexpr HRESULT MakeHresult(std::uint32_t value) { return static_cast<HRESULT>(value); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
inline constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);
inline constexpr HRESULT E_NOT_SUFFICIENT_BUFFER = MakeHresult(0x8007007A);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111);

// Windows error numbers the library turns into HRESULTs.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorSetNotFound = 1170;
inline constexpr std::uint32_t kErrorTimeout = 1460;

// A value of 0 or below is returned unchanged; any other becomes 0x80070000 | its low 16 bits.
constexpr HRESULT HresultFromWin32(std::uint32_t error) {
  return static_cast<std::int32_t>(error) <= 0 ? static_cast<HRESULT>(error)
                                               : MakeHresult(0x80070000u | (error & 0xFFFFu));
}
constexpr bool Failed(HRESULT hr) { return hr < 0; }
constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMarshal{0x00000003, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IAgileObject{0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};

// The task allocator.
inline void* CoTaskMemAlloc(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
inline void CoTaskMemFree(void* memory) { std::free(memory); }

// An owning interface pointer: AddRef on copy, Release on reset.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}  // NOLINT: implicit like a raw pointer
  ComPtr(const ComPtr& other) : p_(other.p_) { AddRefIfSet(); }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(const ComPtr& other) {
    ComPtr copy(other);
    Swap(copy);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr moved(std::move(other));
    Swap(moved);
    return *this;
  }
  ~ComPtr() { Reset(); }

  // Takes a reference the caller already owns.
  static ComPtr Attach(T* p) {
    ComPtr result;
    result.p_ = p;
    return result;
  }
  // Adds a reference of its own.
  static ComPtr Share(T* p) {
    ComPtr result;
    result.p_ = p;
    result.AddRefIfSet();
    return result;
  }

  void Reset() {
    if (T* old = std::exchange(p_, nullptr)) old->Release();
  }
  T* Detach() { return std::exchange(p_, nullptr); }
  // For out parameters: releases what is held and hands out the slot.
  T** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }
  // Hands a new reference to an out pointer.
  void CopyTo(T** out) const {
    *out = p_;
    AddRefIfSet();
  }

 private:
  void AddRefIfSet() const {
    if (p_ != nullptr) p_->AddRef();
  }
  T* p_ = nullptr;
};

// Queries `from` for `iid`, which must be the identifier of `T`.
template <typename T>
HRESULT QueryAs(IUnknown* from, REFIID iid, ComPtr<T>* out) {
  if (from == nullptr) return E_POINTER;
  return from->QueryInterface(iid, out->PutVoid());
}

// An atomic reference count starting at one.
class RefCount {
 public:
  ULONG Add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Returns the count after the release; the caller deletes the object at 0.
  ULONG Drop() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

 private:
  std::atomic<ULONG> count_{1};
};

}  // namespace quarnelo::virtual_camera::source

// AddRef and Release of a class with a member `RefCount refs_`.
#define QUARNELO_COM_REFCOUNTED                            \
  ULONG AddRef() override { return refs_.Add(); }          \
  ULONG Release() override {                               \
    const ULONG left = refs_.Drop();                       \
    if (left == 0) delete this;                            \
    return left;                                           \
  }
