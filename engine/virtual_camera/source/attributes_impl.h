// The attribute store every platform object of the library builds on: `AttributeData` holds the
// items, `AttributesImpl<Base>` implements the thirty IMFAttributes methods of any interface
// derived from IMFAttributes over one AttributeData.
//
// Thread-safety: one recursive mutex per store; LockStore/UnlockStore take it for the caller.
#pragma once

#include <mutex>
#include <vector>

#include "virtual_camera/source/media_foundation.h"

namespace quarnelo::virtual_camera::source {

// Holds the items without being a COM object itself: it has no reference count and lives inside
// the object that exposes it. Each public method takes the mutex itself, so callers need LockStore
// only to keep several calls together.
class AttributeData {
 public:
  AttributeData() = default;
  ~AttributeData();
  // A copy would hold the same string, blob and interface pointers, and both destructors would
  // then free them.
  AttributeData(const AttributeData&) = delete;
  AttributeData& operator=(const AttributeData&) = delete;

  // The getters copy out under the lock, so a result stays valid after the item is replaced or
  // deleted. Scalar getters leave the output untouched on failure.
  HRESULT GetItem(REFGUID key, PROPVARIANT* value);
  HRESULT GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type);
  HRESULT CompareItem(REFGUID key, const PROPVARIANT& value, BOOL* result);
  // `self` is the IMFAttributes face of the object that owns this data, needed because the
  // comparison can run in either direction.
  HRESULT Compare(IMFAttributes* self, IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type,
                  BOOL* result);
  HRESULT GetUINT32(REFGUID key, UINT32* value);
  HRESULT GetUINT64(REFGUID key, UINT64* value);
  HRESULT GetDouble(REFGUID key, double* value);
  HRESULT GetGUID(REFGUID key, GUID* value);
  HRESULT GetStringLength(REFGUID key, UINT32* length);
  HRESULT GetString(REFGUID key, WCHAR* buffer, UINT32 buffer_chars, UINT32* length);
  HRESULT GetAllocatedString(REFGUID key, WCHAR** value, UINT32* length);
  HRESULT GetBlobSize(REFGUID key, UINT32* size);
  HRESULT GetBlob(REFGUID key, std::uint8_t* buffer, UINT32 buffer_size, UINT32* size);
  HRESULT GetAllocatedBlob(REFGUID key, std::uint8_t** value, UINT32* size);
  HRESULT GetUnknown(REFGUID key, REFIID iid, void** object);
  // Setters copy their input before returning, so the caller may free or reuse it at once. Setting
  // an existing key may also change its type.
  HRESULT SetItem(REFGUID key, const PROPVARIANT& value);
  HRESULT DeleteItem(REFGUID key);
  HRESULT DeleteAllItems();
  HRESULT SetUINT32(REFGUID key, UINT32 value);
  HRESULT SetUINT64(REFGUID key, UINT64 value);
  HRESULT SetDouble(REFGUID key, double value);
  HRESULT SetGUID(REFGUID key, REFGUID value);
  HRESULT SetString(REFGUID key, const WCHAR* value);
  HRESULT SetBlob(REFGUID key, const std::uint8_t* buffer, UINT32 size);
  HRESULT SetUnknown(REFGUID key, IUnknown* object);
  // These two must be paired on one thread, since the mutex belongs to the thread that locked it.
  HRESULT LockStore();
  HRESULT UnlockStore();
  HRESULT GetCount(UINT32* count);
  HRESULT GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value);
  HRESULT CopyAllItems(IMFAttributes* destination);

 private:
  // Has no destructor that frees `value`, so the vector can move items bitwise as it grows. In
  // exchange, code that removes or overwrites an item must call PropVariantClear first.
  struct Item {
    GUID key;
    PROPVARIANT value;
  };
  // REQUIRES: mutex_ held. Null when absent.
  Item* Find(REFGUID key);
  // REQUIRES: mutex_ held. The item of `key` when it has `type`; else the HRESULT in `hr`.
  Item* FindTyped(REFGUID key, VARTYPE type, HRESULT* hr);
  // Takes ownership of `value` (already a deep copy).
  HRESULT Store(REFGUID key, PROPVARIANT value);

  // Recursive because a thread can enter again while holding it: after LockStore, or when Compare
  // reads this store through its own interface.
  std::recursive_mutex mutex_;
  // At most one item per key, searched linearly. The position in the vector is the index seen by
  // GetItemByIndex.
  std::vector<Item> items_;  // guarded by mutex_
};

// Base may be IMFAttributes or an interface derived from it. The overrides only forward to data_;
// a concrete class still supplies QueryInterface, the reference counting and whatever methods Base
// adds, as Activator does for IMFActivate.
template <typename Base>
class AttributesImpl : public Base {
 public:
  HRESULT GetItem(REFGUID k, PROPVARIANT* v) override { return data_.GetItem(k, v); }
  HRESULT GetItemType(REFGUID k, MF_ATTRIBUTE_TYPE* t) override { return data_.GetItemType(k, t); }
  HRESULT CompareItem(REFGUID k, const PROPVARIANT& v, BOOL* r) override { return data_.CompareItem(k, v, r); }
  HRESULT Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE t, BOOL* r) override {
    // Passes `this` because data_ cannot reach the interface of the object that contains it.
    return data_.Compare(this, theirs, t, r);
  }
  HRESULT GetUINT32(REFGUID k, UINT32* v) override { return data_.GetUINT32(k, v); }
  HRESULT GetUINT64(REFGUID k, UINT64* v) override { return data_.GetUINT64(k, v); }
  HRESULT GetDouble(REFGUID k, double* v) override { return data_.GetDouble(k, v); }
  HRESULT GetGUID(REFGUID k, GUID* v) override { return data_.GetGUID(k, v); }
  HRESULT GetStringLength(REFGUID k, UINT32* n) override { return data_.GetStringLength(k, n); }
  HRESULT GetString(REFGUID k, WCHAR* b, UINT32 c, UINT32* n) override { return data_.GetString(k, b, c, n); }
  HRESULT GetAllocatedString(REFGUID k, WCHAR** v, UINT32* n) override {
    return data_.GetAllocatedString(k, v, n);
  }
  HRESULT GetBlobSize(REFGUID k, UINT32* n) override { return data_.GetBlobSize(k, n); }
  HRESULT GetBlob(REFGUID k, std::uint8_t* b, UINT32 c, UINT32* n) override { return data_.GetBlob(k, b, c, n); }
  HRESULT GetAllocatedBlob(REFGUID k, std::uint8_t** v, UINT32* n) override {
    return data_.GetAllocatedBlob(k, v, n);
  }
  HRESULT GetUnknown(REFGUID k, REFIID i, void** o) override { return data_.GetUnknown(k, i, o); }
  HRESULT SetItem(REFGUID k, const PROPVARIANT& v) override { return data_.SetItem(k, v); }
  HRESULT DeleteItem(REFGUID k) override { return data_.DeleteItem(k); }
  HRESULT DeleteAllItems() override { return data_.DeleteAllItems(); }
  HRESULT SetUINT32(REFGUID k, UINT32 v) override { return data_.SetUINT32(k, v); }
  HRESULT SetUINT64(REFGUID k, UINT64 v) override { return data_.SetUINT64(k, v); }
  HRESULT SetDouble(REFGUID k, double v) override { return data_.SetDouble(k, v); }
  HRESULT SetGUID(REFGUID k, REFGUID v) override { return data_.SetGUID(k, v); }
  HRESULT SetString(REFGUID k, const WCHAR* v) override { return data_.SetString(k, v); }
  HRESULT SetBlob(REFGUID k, const std::uint8_t* b, UINT32 n) override { return data_.SetBlob(k, b, n); }
  HRESULT SetUnknown(REFGUID k, IUnknown* o) override { return data_.SetUnknown(k, o); }
  HRESULT LockStore() override { return data_.LockStore(); }
  HRESULT UnlockStore() override { return data_.UnlockStore(); }
  HRESULT GetCount(UINT32* n) override { return data_.GetCount(n); }
  HRESULT GetItemByIndex(UINT32 i, GUID* k, PROPVARIANT* v) override { return data_.GetItemByIndex(i, k, v); }
  HRESULT CopyAllItems(IMFAttributes* d) override { return data_.CopyAllItems(d); }

 protected:
  // Protected so that a derived class can fill the store directly, as Activator::Construct does
  // before the object is handed out.
  AttributeData data_;
};

// Answers IUnknown, IMFAttributes, `own` (the object's interface), and the free-threading
// interface; everything else E_NOINTERFACE.
template <typename Self>
HRESULT QueryAttributesObject(Self* self, REFIID own, REFIID iid, void** object) {
  // Otherwise the output is nulled before the check of `iid`, so a refused query leaves null
  // behind.
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // One pointer serves all the accepted interfaces, which holds while Self inherits them in a
  // single chain. A class with a second interface base would need a cast for it. IAgileObject is a
  // marker without methods of its own, so it needs no separate pointer.
  if (iid == IID_IUnknown || iid == IID_IMFAttributes || iid == own || iid == IID_IAgileObject) {
    *object = self;
    // The returned pointer carries its own reference, which the caller must release.
    self->AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// UTF-16 length of a NUL-terminated text.
std::size_t WideLength(const WCHAR* text);

}  // namespace quarnelo::virtual_camera::source
