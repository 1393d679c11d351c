// Media types, media type handlers, stream and presentation descriptors, sensor profiles.
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "virtual_camera/source/attributes_impl.h"
#include "virtual_camera/source/module.h"

namespace quarnelo::virtual_camera::source {
namespace {

// A media type is nothing more than its attributes, so what it knows about itself is read back
// from the store in data_ and it needs no fields of its own for the format.
class MediaType final : public AttributesImpl<IMFMediaType> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return QueryAttributesObject(this, IID_IMFMediaType, iid, object);
  }
  QUARNELO_COM_REFCOUNTED

  HRESULT GetMajorType(GUID* major) override {
    if (major == nullptr) return E_POINTER;
    // Nothing is assumed for a type on which MF_MT_MAJOR_TYPE was not set: the lookup's failure
    // goes to the caller.
    return data_.GetGUID(MF_MT_MAJOR_TYPE, major);
  }
  HRESULT IsCompressedFormat(BOOL* compressed) override {
    if (compressed == nullptr) return E_POINTER;
    *compressed = 0;
    return S_OK;
  }
  // The answer is all or nothing, since MF_ATTRIBUTES_MATCH_ALL_ITEMS wants the same keys with the
  // same values on both sides. Two types that differ only in frame rate get flags 0 and S_FALSE,
  // with no partial match. S_FALSE is a success code, so callers have to compare with S_OK.
  HRESULT IsEqual(IMFMediaType* other, DWORD* flags) override {
    if (other == nullptr || flags == nullptr) return E_POINTER;
    BOOL same = 0;
    const HRESULT hr = data_.Compare(this, other, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same);
    if (Failed(hr)) return hr;
    *flags = same != 0 ? 0xF : 0;
    return same != 0 ? S_OK : S_FALSE;
  }

 private:
  // Private, so the object cannot be placed on the stack or deleted from outside; its life ends
  // through its reference count. The other classes here do the same.
  ~MediaType() = default;
  RefCount refs_;
  ModuleLock module_lock_;
};

// Pairs a list of types that is fixed at construction, and so is read without a lock, with one
// current type that clients may replace at any time under mutex_.
class MediaTypeHandler final : public IMFMediaTypeHandler {
 public:
  // REQUIRES: a list with at least one type, because GetMajorType reads the first.
  // MFCreateStreamDescriptor ensures this by refusing a count of zero.
  explicit MediaTypeHandler(std::vector<ComPtr<IMFMediaType>> types) : types_(std::move(types)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IMFMediaTypeHandler || iid == IID_IAgileObject) {
      *object = static_cast<IMFMediaTypeHandler*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  QUARNELO_COM_REFCOUNTED

  HRESULT IsMediaTypeSupported(IMFMediaType* type, IMFMediaType** closest) override {
    if (type == nullptr) return E_POINTER;
    // No nearest type is ever suggested, so this stays null when the type is refused as well.
    if (closest != nullptr) *closest = nullptr;
    for (const auto& candidate : types_) {
      DWORD flags = 0;
      // The match is exact: a type with one extra or missing attribute is refused, even if its
      // size and subtype agree.
      if (candidate->IsEqual(type, &flags) == S_OK) return S_OK;
    }
    return MF_E_INVALIDMEDIATYPE;
  }
  HRESULT GetMediaTypeCount(DWORD* count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<DWORD>(types_.size());
    return S_OK;
  }
  HRESULT GetMediaTypeByIndex(DWORD index, IMFMediaType** type) override {
    if (type == nullptr) return E_POINTER;
    *type = nullptr;
    if (index >= types_.size()) return MF_E_INVALIDINDEX;
    types_[index].CopyTo(type);
    return S_OK;
  }
  HRESULT SetCurrentMediaType(IMFMediaType* type) override {
    if (type == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    // Holds the caller's object itself, not a copy, so attributes changed on it later are seen by
    // whoever reads the current type.
    current_ = ComPtr<IMFMediaType>::Share(type);
    return S_OK;
  }
  HRESULT GetCurrentMediaType(IMFMediaType** type) override {
    if (type == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    *type = nullptr;
    // There is no fallback to the first type of the list. MediaStream::Initialize sets a current
    // type for this reason, as Start reads it.
    if (!current_) return MF_E_NOT_INITIALIZED;
    current_.CopyTo(type);
    return S_OK;
  }
  HRESULT GetMajorType(GUID* major) override {
    if (major == nullptr) return E_POINTER;
    return types_.front()->GetMajorType(major);
  }

 private:
  ~MediaTypeHandler() = default;
  RefCount refs_;
  ModuleLock module_lock_;
  const std::vector<ComPtr<IMFMediaType>> types_;
  std::mutex mutex_;
  ComPtr<IMFMediaType> current_;  // guarded by mutex_
};

// Identifier and handler do not change after construction, so they need no lock. Each caller gets
// the same handler, which means that a current type set through one reference is what the others
// read.
class StreamDescriptor final : public AttributesImpl<IMFStreamDescriptor> {
 public:
  StreamDescriptor(DWORD identifier, ComPtr<IMFMediaTypeHandler> handler)
      : identifier_(identifier), handler_(std::move(handler)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    return QueryAttributesObject(this, IID_IMFStreamDescriptor, iid, object);
  }
  QUARNELO_COM_REFCOUNTED

  HRESULT GetStreamIdentifier(DWORD* identifier) override {
    if (identifier == nullptr) return E_POINTER;
    *identifier = identifier_;
    return S_OK;
  }
  HRESULT GetMediaTypeHandler(IMFMediaTypeHandler** handler) override {
    if (handler == nullptr) return E_POINTER;
    handler_.CopyTo(handler);
    return S_OK;
  }

 private:
  ~StreamDescriptor() = default;
  RefCount refs_;
  ModuleLock module_lock_;
  const DWORD identifier_;
  const ComPtr<IMFMediaTypeHandler> handler_;
};

// Lists the streams of a source with a selected flag for each. The list is fixed; only the flags
// change, and no stream is selected until SelectStream is called.
class PresentationDescriptor final : public AttributesImpl<IMFPresentationDescriptor> {
 public:
  explicit PresentationDescriptor(std::vector<ComPtr<IMFStreamDescriptor>> streams)
      : streams_(std::move(streams)), selected_(streams_.size(), false) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    return QueryAttributesObject(this, IID_IMFPresentationDescriptor, iid, object);
  }
  QUARNELO_COM_REFCOUNTED

  HRESULT GetStreamDescriptorCount(DWORD* count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<DWORD>(streams_.size());
    return S_OK;
  }
  HRESULT GetStreamDescriptorByIndex(DWORD index, BOOL* selected,
                                     IMFStreamDescriptor** descriptor) override {
    if (selected == nullptr || descriptor == nullptr) return E_POINTER;
    *descriptor = nullptr;
    std::lock_guard lock(mutex_);
    // Valid indexes run from 0 to the count minus one. On a bad index the descriptor is null and
    // the selected flag is left unwritten.
    if (index >= streams_.size()) return E_INVALIDARG;
    *selected = selected_[index] ? 1 : 0;
    streams_[index].CopyTo(descriptor);
    return S_OK;
  }
  HRESULT SelectStream(DWORD index) override { return SetSelected(index, true); }
  HRESULT DeselectStream(DWORD index) override { return SetSelected(index, false); }
  // The copy gets its own flags and attributes, so selecting a stream in it leaves this object
  // alone. The stream descriptors are shared, and with them their handlers: a current type set
  // through the copy shows in the original too.
  HRESULT Clone(IMFPresentationDescriptor** copy) override {
    if (copy == nullptr) return E_POINTER;
    *copy = nullptr;
    auto* clone = new (std::nothrow) PresentationDescriptor(streams_);
    if (clone == nullptr) return E_OUTOFMEMORY;
    {
      // Only this object's lock is needed, since no other thread can reach the clone yet.
      std::lock_guard lock(mutex_);
      clone->selected_ = selected_;
    }
    const HRESULT hr = data_.CopyAllItems(clone);
    if (Failed(hr)) {
      // Drops the clone's only reference, which destroys it. The out pointer is still null at this
      // point.
      clone->Release();
      return hr;
    }
    *copy = clone;
    return S_OK;
  }

 private:
  ~PresentationDescriptor() = default;
  // Repeating a selection is harmless: the flag is simply written again and S_OK returned.
  HRESULT SetSelected(DWORD index, bool selected) {
    std::lock_guard lock(mutex_);
    if (index >= streams_.size()) return E_INVALIDARG;
    selected_[index] = selected;
    return S_OK;
  }

  RefCount refs_;
  ModuleLock module_lock_;
  // Has to stay declared above selected_. Members are initialized in declaration order, and the
  // constructor sizes selected_ from streams_ after the argument has been moved away.
  const std::vector<ComPtr<IMFStreamDescriptor>> streams_;
  std::mutex mutex_;
  std::vector<bool> selected_;  // guarded by mutex_
};

class SensorProfile final : public IMFSensorProfile {
 public:
  explicit SensorProfile(SENSORPROFILEID id) : id_(id) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IMFSensorProfile || iid == IID_IAgileObject) {
      *object = static_cast<IMFSensorProfile*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  QUARNELO_COM_REFCOUNTED

  HRESULT GetProfileId(SENSORPROFILEID* id) override {
    if (id == nullptr) return E_POINTER;
    *id = id_;
    return S_OK;
  }
  HRESULT AddProfileFilter(UINT32 stream_id, const WCHAR* filter) override {
    if (filter == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    try {
      // The text is copied, so the caller may free its buffer afterwards. Running out of memory
      // becomes an HRESULT, because an exception must not cross a COM call.
      filters_.push_back({stream_id, std::u16string(filter)});
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT IsMediaTypeSupported(UINT32 stream_id, IMFMediaType* type, BOOL* supported) override {
    if (type == nullptr || supported == nullptr) return E_POINTER;
    *supported = 1;
    return S_OK;
  }
  HRESULT AddBlockedControl(const WCHAR* control) override { return control == nullptr ? E_POINTER : S_OK; }

 private:
  ~SensorProfile() = default;
  struct Filter {
    UINT32 stream_id;
    std::u16string text;
  };
  RefCount refs_;
  ModuleLock module_lock_;
  const SENSORPROFILEID id_;
  std::mutex mutex_;
  std::vector<Filter> filters_;  // guarded by mutex_
};

// Two profiles are the same when type and index agree. The third member, which
// MFCreateSensorProfile sets to 0, takes no part.
bool SameProfile(const SENSORPROFILEID& a, const SENSORPROFILEID& b) {
  return a.type == b.type && a.index == b.index;
}

// Keeps profiles in the order they were added, under one mutex. Duplicates are accepted, which the
// methods treat differently: FindProfile returns the first match, while RemoveProfile takes out
// every match.
class SensorProfileCollection final : public IMFSensorProfileCollection {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IMFSensorProfileCollection || iid == IID_IAgileObject) {
      *object = static_cast<IMFSensorProfileCollection*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  QUARNELO_COM_REFCOUNTED

  DWORD GetProfileCount() override {
    std::lock_guard lock(mutex_);
    return static_cast<DWORD>(profiles_.size());
  }
  HRESULT GetProfile(DWORD index, IMFSensorProfile** profile) override {
    if (profile == nullptr) return E_POINTER;
    *profile = nullptr;
    std::lock_guard lock(mutex_);
    if (index >= profiles_.size()) return E_INVALIDARG;
    profiles_[index].CopyTo(profile);
    return S_OK;
  }
  HRESULT AddProfile(IMFSensorProfile* profile) override {
    if (profile == nullptr) return E_POINTER;
    std::lock_guard lock(mutex_);
    try {
      profiles_.push_back(ComPtr<IMFSensorProfile>::Share(profile));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT FindProfile(const SENSORPROFILEID* id, IMFSensorProfile** profile) override {
    if (id == nullptr || profile == nullptr) return E_POINTER;
    *profile = nullptr;
    std::lock_guard lock(mutex_);
    for (const auto& candidate : profiles_) {
      SENSORPROFILEID candidate_id{};
      // A profile that cannot report its id is passed over, so it does not end the search for the
      // others.
      if (Succeeded(candidate->GetProfileId(&candidate_id)) && SameProfile(candidate_id, *id)) {
        candidate.CopyTo(profile);
        return S_OK;
      }
    }
    return E_INVALIDARG;
  }
  // An index out of range is ignored, as there is no result to report it with. Later profiles move
  // down by one: after removing index 0 of three, the former index 1 is 0. A loop that removes
  // several should run from the highest index.
  void RemoveProfileByIndex(DWORD index) override {
    std::lock_guard lock(mutex_);
    if (index < profiles_.size()) profiles_.erase(profiles_.begin() + index);
  }
  void RemoveProfile(const SENSORPROFILEID* id) override {
    if (id == nullptr) return;
    std::lock_guard lock(mutex_);
    std::erase_if(profiles_, [&](const ComPtr<IMFSensorProfile>& candidate) {
      SENSORPROFILEID candidate_id{};
      return Succeeded(candidate->GetProfileId(&candidate_id)) && SameProfile(candidate_id, *id);
    });
  }

 private:
  ~SensorProfileCollection() = default;
  RefCount refs_;
  ModuleLock module_lock_;
  std::mutex mutex_;
  std::vector<ComPtr<IMFSensorProfile>> profiles_;  // guarded by mutex_
};

}  // namespace

// The new object's first reference goes to the caller, who has to release it. The same holds for
// the other creation functions below.
HRESULT MFCreateMediaType(IMFMediaType** type) {
  if (type == nullptr) return E_POINTER;
  *type = new (std::nothrow) MediaType();
  return *type == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT MFCreateStreamDescriptor(DWORD identifier, DWORD type_count, IMFMediaType** types,
                                 IMFStreamDescriptor** descriptor) {
  // A null array is accepted here only with a count of zero, which then fails as E_INVALIDARG. A
  // count of 1 with a null array gives E_POINTER.
  if (descriptor == nullptr || (type_count != 0 && types == nullptr)) return E_POINTER;
  *descriptor = nullptr;
  if (type_count == 0) return E_INVALIDARG;
  try {
    std::vector<ComPtr<IMFMediaType>> list;
    for (DWORD i = 0; i < type_count; ++i) {
      // Returning from inside the loop leaks nothing: the list releases the references it has
      // gathered so far.
      if (types[i] == nullptr) return E_POINTER;
      list.push_back(ComPtr<IMFMediaType>::Share(types[i]));
    }
    // Attach takes over the reference the new handler starts with, whereas Share above adds one to
    // a pointer the caller owns. If the next allocation throws, the handler is released on the way
    // out.
    auto handler = ComPtr<IMFMediaTypeHandler>::Attach(new MediaTypeHandler(std::move(list)));
    *descriptor = new StreamDescriptor(identifier, std::move(handler));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Follows the same checks as MFCreateStreamDescriptor: at least one stream and no null entry. The
// streams start out unselected, so the caller selects the ones it wants afterwards.
HRESULT MFCreatePresentationDescriptor(DWORD count, IMFStreamDescriptor** descriptors,
                                       IMFPresentationDescriptor** descriptor) {
  if (descriptor == nullptr || (count != 0 && descriptors == nullptr)) return E_POINTER;
  *descriptor = nullptr;
  if (count == 0) return E_INVALIDARG;
  try {
    std::vector<ComPtr<IMFStreamDescriptor>> list;
    for (DWORD i = 0; i < count; ++i) {
      if (descriptors[i] == nullptr) return E_POINTER;
      list.push_back(ComPtr<IMFStreamDescriptor>::Share(descriptors[i]));
    }
    *descriptor = new PresentationDescriptor(std::move(list));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Type and index together form the identity that SameProfile compares, so two profiles of one type
// stay distinct as long as their indexes differ.
HRESULT MFCreateSensorProfile(REFGUID type, UINT32 index, const WCHAR* constraints,
                              IMFSensorProfile** profile) {
  if (profile == nullptr) return E_POINTER;
  *profile = new (std::nothrow) SensorProfile(SENSORPROFILEID{type, index, 0});
  return *profile == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT MFCreateSensorProfileCollection(IMFSensorProfileCollection** collection) {
  if (collection == nullptr) return E_POINTER;
  *collection = new (std::nothrow) SensorProfileCollection();
  return *collection == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace quarnelo::virtual_camera::source
