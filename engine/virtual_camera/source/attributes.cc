/*
 * Implements a key/value store of PROPVARIANTs, the helpers that copy and free such values, and a
 * plain attribute object on top. Values given by callers are deep-copied on the way in and copied
 * again on the way out, so no buffer is shared between the store and a caller; interface pointers
 * are shared by reference count instead. Setters end in Store, which keeps one item per key, while
 * typed getters go through FindTyped, which refuses a value of another type. Comparing and copying
 * between stores use the other side's IMFAttributes interface, so that side may be a different
 * implementation.
 */
#include <algorithm>
#include <new>

#include "virtual_camera/source/attributes_impl.h"
#include "virtual_camera/source/module.h"

namespace quarnelo::virtual_camera::source {

// Counts WCHAR units without the terminator, so a surrogate pair counts as two. The text must not
// be null.
std::size_t WideLength(const WCHAR* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

void PropVariantInit(PROPVARIANT* value) { std::memset(value, 0, sizeof(*value)); }

// Frees what the value owns according to its type tag, so the tag and the pointer must agree.
// Scalars own nothing and fall to the default case.
HRESULT PropVariantClear(PROPVARIANT* value) {
  if (value == nullptr) return S_OK;
  switch (value->vt) {
    case VT_LPWSTR: CoTaskMemFree(value->pwszVal); break;
    case VT_CLSID: CoTaskMemFree(value->puuid); break;
    case VT_VECTOR | VT_UI1: CoTaskMemFree(value->caub.pElems); break;
    case VT_UNKNOWN:
      if (value->punkVal != nullptr) value->punkVal->Release();
      break;
    default: break;
  }
  // Resetting to empty makes a second clear harmless, since the freed pointer and its tag are both
  // gone.
  PropVariantInit(value);
  return S_OK;
}

// Makes a deep copy that the caller must clear. The destination is written only on success, and
// its previous content is overwritten without being freed, so it must own nothing on entry.
HRESULT PropVariantCopy(PROPVARIANT* destination, const PROPVARIANT* source) {
  if (destination == nullptr || source == nullptr) return E_POINTER;
  // The bitwise copy already completes the scalar types; the pointer types below replace the
  // borrowed pointer with one of their own.
  PROPVARIANT copy = *source;
  switch (source->vt) {
    case VT_EMPTY: case VT_UI4: case VT_UI8: case VT_R8: case VT_I8: break;
    case VT_LPWSTR: {
      if (source->pwszVal == nullptr) return E_POINTER;
      // The terminator is included: "abc" takes (3 + 1) units, 8 bytes at two bytes per unit.
      const std::size_t bytes = (WideLength(source->pwszVal) + 1) * sizeof(WCHAR);
      copy.pwszVal = static_cast<WCHAR*>(CoTaskMemAlloc(bytes));
      if (copy.pwszVal == nullptr) return E_OUTOFMEMORY;
      std::memcpy(copy.pwszVal, source->pwszVal, bytes);
      break;
    }
    case VT_CLSID: {
      if (source->puuid == nullptr) return E_POINTER;
      copy.puuid = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
      if (copy.puuid == nullptr) return E_OUTOFMEMORY;
      *copy.puuid = *source->puuid;
      break;
    }
    case VT_VECTOR | VT_UI1: {
      // A null pointer is accepted only for an empty blob.
      if (source->caub.cElems != 0 && source->caub.pElems == nullptr) return E_POINTER;
      copy.caub.pElems = static_cast<std::uint8_t*>(CoTaskMemAlloc(source->caub.cElems));
      if (copy.caub.pElems == nullptr) return E_OUTOFMEMORY;
      if (source->caub.cElems != 0) std::memcpy(copy.caub.pElems, source->caub.pElems, source->caub.cElems);
      break;
    }
    case VT_UNKNOWN:
      // Interface pointers are shared rather than cloned, so the copy needs its own reference to
      // balance the Release in PropVariantClear. Null stays null.
      if (copy.punkVal != nullptr) copy.punkVal->AddRef();
      break;
    default: return MF_E_INVALIDTYPE;
  }
  *destination = copy;
  return S_OK;
}

namespace {

// The types a store accepts. This is narrower than PropVariantCopy, which also copies VT_EMPTY and
// VT_I8.
bool IsAttributeType(VARTYPE vt) {
  switch (vt) {
    case VT_UI4: case VT_UI8: case VT_R8: case VT_CLSID: case VT_LPWSTR: case VT_VECTOR | VT_UI1:
    case VT_UNKNOWN:
      return true;
    default:
      return false;
  }
}

// Compares without conversion: a VT_UI4 of 5 and a VT_UI8 of 5 differ. Types outside the attribute
// set, VT_EMPTY included, never match, even with themselves.
bool SameValue(const PROPVARIANT& a, const PROPVARIANT& b) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_UI4: return a.ulVal == b.ulVal;
    case VT_UI8: return a.uhVal == b.uhVal;
    case VT_R8: return a.dblVal == b.dblVal;
    case VT_CLSID: return *a.puuid == *b.puuid;
    case VT_LPWSTR: {
      const std::size_t n = WideLength(a.pwszVal);
      // Lengths are compared first, so memcmp stays inside both strings: "ab" against "abc" stops
      // at 2 != 3.
      return n == WideLength(b.pwszVal) && std::memcmp(a.pwszVal, b.pwszVal, n * sizeof(WCHAR)) == 0;
    }
    case VT_VECTOR | VT_UI1:
      return a.caub.cElems == b.caub.cElems &&
             (a.caub.cElems == 0 || std::memcmp(a.caub.pElems, b.caub.pElems, a.caub.cElems) == 0);
    // Identity of the pointer, not equality of the objects' content.
    case VT_UNKNOWN: return a.punkVal == b.punkVal;
    default: return false;
  }
}

// Every item of `from` is in `to` with the same value.
HRESULT Contains(IMFAttributes* to, IMFAttributes* from, BOOL* result) {
  UINT32 count = 0;
  HRESULT hr = from->GetCount(&count);
  if (Failed(hr)) return hr;
  *result = 1;
  // Stops at the first mismatch. With no items in `from` the loop is skipped and the result stays
  // true.
  for (UINT32 i = 0; i < count && *result != 0; ++i) {
    GUID key;
    PROPVARIANT value;
    PropVariantInit(&value);
    hr = from->GetItemByIndex(i, &key, &value);
    if (Failed(hr)) return hr;
    BOOL same = 0;
    hr = to->CompareItem(key, value, &same);
    // GetItemByIndex returned an owned copy, so it is freed on each round, before the error check
    // can leave the loop.
    PropVariantClear(&value);
    if (Failed(hr)) return hr;
    *result = same;
  }
  return S_OK;
}

}  // namespace

AttributeData::~AttributeData() {
  for (Item& item : items_) PropVariantClear(&item.value);
}

AttributeData::Item* AttributeData::Find(REFGUID key) {
  for (Item& item : items_) {
    if (item.key == key) return &item;
  }
  return nullptr;
}

// Sets `hr` on every path, which is why the getters may declare theirs uninitialised and simply
// return it.
AttributeData::Item* AttributeData::FindTyped(REFGUID key, VARTYPE type, HRESULT* hr) {
  Item* item = Find(key);
  if (item == nullptr) {
    *hr = MF_E_ATTRIBUTENOTFOUND;
    return nullptr;
  }
  if (item->value.vt != type) {
    *hr = MF_E_INVALIDTYPE;
    return nullptr;
  }
  *hr = S_OK;
  return item;
}

// Replaces in place when the key exists, so keys stay unique and an item keeps its index; a new
// key goes to the end.
HRESULT AttributeData::Store(REFGUID key, PROPVARIANT value) {
  std::lock_guard lock(mutex_);
  if (Item* item = Find(key)) {
    PropVariantClear(&item->value);
    item->value = value;
    return S_OK;
  }
  try {
    items_.push_back(Item{key, value});
  } catch (const std::bad_alloc&) {
    // Ownership had already passed to this method, so the value must be freed here when the vector
    // cannot grow.
    PropVariantClear(&value);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT AttributeData::GetItem(REFGUID key, PROPVARIANT* value) {
  std::lock_guard lock(mutex_);
  Item* item = Find(key);
  if (item == nullptr) return MF_E_ATTRIBUTENOTFOUND;
  // A null `value` turns the call into a test for the key's presence.
  if (value == nullptr) return S_OK;
  return PropVariantCopy(value, &item->value);
}

// The cast works because the MF_ATTRIBUTE_TYPE constants are defined as the matching VT_ codes.
HRESULT AttributeData::GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) {
  if (type == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  Item* item = Find(key);
  if (item == nullptr) return MF_E_ATTRIBUTENOTFOUND;
  *type = static_cast<MF_ATTRIBUTE_TYPE>(item->value.vt);
  return S_OK;
}

// A missing key is a successful call with result 0, not an error; Contains relies on this to
// report a mismatch.
HRESULT AttributeData::CompareItem(REFGUID key, const PROPVARIANT& value, BOOL* result) {
  if (result == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  Item* item = Find(key);
  *result = item != nullptr && SameValue(item->value, value) ? 1 : 0;
  return S_OK;
}

HRESULT AttributeData::Compare(IMFAttributes* self, IMFAttributes* theirs,
                               MF_ATTRIBUTES_MATCH_TYPE type, BOOL* result) {
  if (result == nullptr || theirs == nullptr) return E_POINTER;
  *result = 0;
  // Held for the whole comparison, so other threads cannot change our items meanwhile. Contains
  // calls back through `self`, which locks this mutex again on the same thread.
  std::lock_guard lock(mutex_);
  switch (type) {
    case MF_ATTRIBUTES_MATCH_OUR_ITEMS: return Contains(theirs, self, result);
    case MF_ATTRIBUTES_MATCH_THEIR_ITEMS: return Contains(self, theirs, result);
    case MF_ATTRIBUTES_MATCH_ALL_ITEMS: {
      UINT32 their_count = 0;
      HRESULT hr = theirs->GetCount(&their_count);
      if (Failed(hr)) return hr;
      // Keys are unique, so equal counts plus all of our items found in theirs mean equal sets.
      // With 3 items here and 4 there the result stays 0.
      if (their_count != items_.size()) return S_OK;
      return Contains(theirs, self, result);
    }
    case MF_ATTRIBUTES_MATCH_INTERSECTION: {
      // Keys present in both must hold the same value.
      *result = 1;
      for (Item& item : items_) {
        PROPVARIANT other;
        PropVariantInit(&other);
        // Any failure to read the key counts as not shared, so stores with no key in common match.
        if (Failed(theirs->GetItem(item.key, &other))) continue;
        const bool same = SameValue(item.value, other);
        PropVariantClear(&other);
        if (!same) {
          *result = 0;
          break;
        }
      }
      return S_OK;
    }
    case MF_ATTRIBUTES_MATCH_SMALLER: {
      UINT32 their_count = 0;
      HRESULT hr = theirs->GetCount(&their_count);
      if (Failed(hr)) return hr;
      // Checks the smaller store against the larger: with 5 items here and 3 there, their 3 are
      // looked up in ours. On equal counts ours are looked up in theirs.
      return their_count < items_.size() ? Contains(self, theirs, result) : Contains(theirs, self, result);
    }
  }
  return E_INVALIDARG;
}

HRESULT AttributeData::GetUINT32(REFGUID key, UINT32* value) {
  if (value == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  HRESULT hr;
  if (Item* item = FindTyped(key, VT_UI4, &hr)) *value = item->value.ulVal;
  return hr;
}

HRESULT AttributeData::GetUINT64(REFGUID key, UINT64* value) {
  if (value == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  HRESULT hr;
  if (Item* item = FindTyped(key, VT_UI8, &hr)) *value = item->value.uhVal;
  return hr;
}

HRESULT AttributeData::GetDouble(REFGUID key, double* value) {
  if (value == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  HRESULT hr;
  if (Item* item = FindTyped(key, VT_R8, &hr)) *value = item->value.dblVal;
  return hr;
}

HRESULT AttributeData::GetGUID(REFGUID key, GUID* value) {
  if (value == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  HRESULT hr;
  if (Item* item = FindTyped(key, VT_CLSID, &hr)) *value = *item->value.puuid;
  return hr;
}

// The length excludes the terminator, so a buffer for GetString needs one unit more.
HRESULT AttributeData::GetStringLength(REFGUID key, UINT32* length) {
  if (length == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  HRESULT hr;
  if (Item* item = FindTyped(key, VT_LPWSTR, &hr)) *length = static_cast<UINT32>(WideLength(item->value.pwszVal));
  return hr;
}

HRESULT AttributeData::GetString(REFGUID key, WCHAR* buffer, UINT32 buffer_chars, UINT32* length) {
  if (buffer == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  HRESULT hr;
  Item* item = FindTyped(key, VT_LPWSTR, &hr);
  if (item == nullptr) return hr;
  const std::size_t n = WideLength(item->value.pwszVal);
  // Room for the terminator is required: a string of 3 needs buffer_chars of at least 4. On
  // refusal neither `buffer` nor `length` is written.
  if (n + 1 > buffer_chars) return E_NOT_SUFFICIENT_BUFFER;
  std::memcpy(buffer, item->value.pwszVal, (n + 1) * sizeof(WCHAR));
  if (length != nullptr) *length = static_cast<UINT32>(n);
  return S_OK;
}

// The caller owns the returned string and frees it with CoTaskMemFree. The outputs are cleared
// first, so a failure leaves null and 0.
HRESULT AttributeData::GetAllocatedString(REFGUID key, WCHAR** value, UINT32* length) {
  if (value == nullptr || length == nullptr) return E_POINTER;
  *value = nullptr;
  *length = 0;
  std::lock_guard lock(mutex_);
  HRESULT hr;
  Item* item = FindTyped(key, VT_LPWSTR, &hr);
  if (item == nullptr) return hr;
  const std::size_t n = WideLength(item->value.pwszVal);
  auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, item->value.pwszVal, (n + 1) * sizeof(WCHAR));
  *value = copy;
  *length = static_cast<UINT32>(n);
  return S_OK;
}

HRESULT AttributeData::GetBlobSize(REFGUID key, UINT32* size) {
  if (size == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  HRESULT hr;
  if (Item* item = FindTyped(key, VT_VECTOR | VT_UI1, &hr)) *size = item->value.caub.cElems;
  return hr;
}

HRESULT AttributeData::GetBlob(REFGUID key, std::uint8_t* buffer, UINT32 buffer_size, UINT32* size) {
  if (buffer == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  HRESULT hr;
  Item* item = FindTyped(key, VT_VECTOR | VT_UI1, &hr);
  if (item == nullptr) return hr;
  const UINT32 n = item->value.caub.cElems;
  // An exact fit is enough, as a blob has no terminator.
  if (n > buffer_size) return E_NOT_SUFFICIENT_BUFFER;
  if (n != 0) std::memcpy(buffer, item->value.caub.pElems, n);
  if (size != nullptr) *size = n;
  return S_OK;
}

// The caller owns the returned bytes, as with GetAllocatedString.
HRESULT AttributeData::GetAllocatedBlob(REFGUID key, std::uint8_t** value, UINT32* size) {
  if (value == nullptr || size == nullptr) return E_POINTER;
  *value = nullptr;
  *size = 0;
  std::lock_guard lock(mutex_);
  HRESULT hr;
  Item* item = FindTyped(key, VT_VECTOR | VT_UI1, &hr);
  if (item == nullptr) return hr;
  const UINT32 n = item->value.caub.cElems;
  auto* copy = static_cast<std::uint8_t*>(CoTaskMemAlloc(n));
  if (copy == nullptr) return E_OUTOFMEMORY;
  if (n != 0) std::memcpy(copy, item->value.caub.pElems, n);
  *value = copy;
  *size = n;
  return S_OK;
}

HRESULT AttributeData::GetUnknown(REFGUID key, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Takes a reference under the lock and queries after this scope releases it. Another thread may
  // then delete the item without destroying the object in use, and the object's own code does not
  // run under the lock taken here.
  ComPtr<IUnknown> held;
  {
    std::lock_guard lock(mutex_);
    HRESULT hr;
    Item* item = FindTyped(key, VT_UNKNOWN, &hr);
    if (item == nullptr) return hr;
    held = ComPtr<IUnknown>::Share(item->value.punkVal);
  }
  // A null interface can be stored and has its type, but there is nothing to query.
  if (!held) return E_NOINTERFACE;
  return held->QueryInterface(iid, object);
}

HRESULT AttributeData::SetItem(REFGUID key, const PROPVARIANT& value) {
  if (!IsAttributeType(value.vt)) return MF_E_INVALIDTYPE;
  PROPVARIANT copy;
  // Copying before Store means a failed copy leaves the existing item untouched.
  const HRESULT hr = PropVariantCopy(&copy, &value);
  if (Failed(hr)) return hr;
  return Store(key, copy);
}

HRESULT AttributeData::DeleteItem(REFGUID key) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.key == key; });
  if (it != items_.end()) {
    // Erasing an Item does not free its value, so the clear must come first. Later items move down
    // one index.
    PropVariantClear(&it->value);
    items_.erase(it);
  }
  // Deleting an absent key also succeeds.
  return S_OK;
}

HRESULT AttributeData::DeleteAllItems() {
  std::lock_guard lock(mutex_);
  for (Item& item : items_) PropVariantClear(&item.value);
  items_.clear();
  return S_OK;
}

// Scalars own no memory, so they go straight to Store without the deep copy of SetItem.
HRESULT AttributeData::SetUINT32(REFGUID key, UINT32 value) {
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  return Store(key, v);
}

HRESULT AttributeData::SetUINT64(REFGUID key, UINT64 value) {
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_UI8;
  v.uhVal = value;
  return Store(key, v);
}

HRESULT AttributeData::SetDouble(REFGUID key, double value) {
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = value;
  return Store(key, v);
}

HRESULT AttributeData::SetGUID(REFGUID key, REFGUID value) {
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_CLSID;
  // Only lent to SetItem, which reads and copies it. For that reason `v` must not be cleared here:
  // it would free the caller's memory.
  v.puuid = const_cast<GUID*>(&value);
  return SetItem(key, v);
}

HRESULT AttributeData::SetString(REFGUID key, const WCHAR* value) {
  if (value == nullptr) return E_POINTER;
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_LPWSTR;
  v.pwszVal = const_cast<WCHAR*>(value);
  return SetItem(key, v);
}

HRESULT AttributeData::SetBlob(REFGUID key, const std::uint8_t* buffer, UINT32 size) {
  if (buffer == nullptr && size != 0) return E_POINTER;
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_VECTOR | VT_UI1;
  v.caub.cElems = size;
  v.caub.pElems = const_cast<std::uint8_t*>(buffer);
  return SetItem(key, v);
}

// The copy made in SetItem adds the store's reference; the caller keeps its own. Null is accepted.
HRESULT AttributeData::SetUnknown(REFGUID key, IUnknown* object) {
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_UNKNOWN;
  v.punkVal = object;
  return SetItem(key, v);
}

// Leaves the mutex held on return. The same thread may go on using the store and must call
// UnlockStore once for each LockStore.
HRESULT AttributeData::LockStore() {
  mutex_.lock();
  return S_OK;
}

HRESULT AttributeData::UnlockStore() {
  mutex_.unlock();
  return S_OK;
}

HRESULT AttributeData::GetCount(UINT32* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  *count = static_cast<UINT32>(items_.size());
  return S_OK;
}

// Indices follow insertion order and shift on deletion, so hold LockStore around GetCount and the
// loop when other threads may write.
HRESULT AttributeData::GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) {
  if (key == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (index >= items_.size()) return E_INVALIDARG;
  *key = items_[index].key;
  if (value == nullptr) return S_OK;
  return PropVariantCopy(value, &items_[index].value);
}

HRESULT AttributeData::CopyAllItems(IMFAttributes* destination) {
  if (destination == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  // Emptying the destination first makes this a replacement, not a merge. The first failing
  // SetItem ends the loop and leaves the items copied so far.
  HRESULT hr = destination->DeleteAllItems();
  for (std::size_t i = 0; i < items_.size() && Succeeded(hr); ++i) {
    hr = destination->SetItem(items_[i].key, items_[i].value);
  }
  return hr;
}

namespace {

// The plain store: it adds only identity and lifetime to the inherited methods. The private
// destructor keeps it on the heap, to be ended by its reference count.
class AttributeStore final : public AttributesImpl<IMFAttributes> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return QueryAttributesObject(this, IID_IMFAttributes, iid, object);
  }
  QUARNELO_COM_REFCOUNTED

 private:
  ~AttributeStore() = default;
  RefCount refs_;
  ModuleLock module_lock_;
};

}  // namespace

// The new object's initial reference passes to the caller, who releases it.
HRESULT MFCreateAttributes(IMFAttributes** attributes, UINT32 initial_size) {
  if (attributes == nullptr) return E_POINTER;
  *attributes = new (std::nothrow) AttributeStore();
  return *attributes == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace quarnelo::virtual_camera::source
