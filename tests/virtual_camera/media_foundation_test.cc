/*
 * Checks the attribute store and the media event queue through their COM interfaces, comparing
 * HRESULTs and out values with what a Media Foundation caller relies on. The store tests start
 * from NewStore and a few fixed keys; the typed ones run a table of setter and getter pairs
 * against each other, so a value read through the wrong getter shows up. The queue tests start
 * from NewQueue and cover polling, a blocking wait on a second thread, and callbacks through
 * RearmingCallback, which shares its results with the test thread under a mutex. Callback tests
 * end by shutting the queue down and counting references, and that count is only meaningful once
 * the work queue has gone idle.
 */
#include "virtual_camera/source/media_foundation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quarnelo::virtual_camera::source {
namespace {

// The three keys differ only in their last byte (8, 9, 10), so a store that compared just part of
// a GUID would mix them up.
constexpr GUID kKeyA{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kKeyB{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr GUID kKeyC{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 10}};
constexpr GUID kValueGuid{0xCAFEF00D, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};

ComPtr<IMFAttributes> NewStore() {
  ComPtr<IMFAttributes> store;
  // The 1 is only an initial size: CompareModes puts up to three items in such a store. EXPECT is
  // used because ASSERT cannot return from a function that yields a value.
  EXPECT_EQ(MFCreateAttributes(store.Put(), 1), S_OK);
  return store;
}

// One value of each of the seven types, set through its typed setter.
struct TypedCase {
  const char* name;
  MF_ATTRIBUTE_TYPE type;
  // Writes under kKeyA, whereas the getter takes its key, so the same getter can also be asked for
  // a key that was never set.
  HRESULT (*set)(IMFAttributes*);
  // Reads the value back with the type's own getter; returns the getter's HRESULT.
  HRESULT (*get)(IMFAttributes*, const GUID&);
};

const std::uint8_t kBlob[] = {1, 2, 3, 4, 5};
// One object for the whole program, so the "unknown" case can compare the pointer it reads back
// with the one it stored. The table holds plain function pointers, whose lambdas cannot capture a
// local object.
ComPtr<IMFAttributes>& SharedObject() {
  static ComPtr<IMFAttributes> object = NewStore();
  return object;
}

// Each getter checks the value only when the call succeeded and hands the HRESULT back, so the
// same lambda serves the matching type, a wrong type and a missing key.
const TypedCase kTypedCases[] = {
    {"uint32", MF_ATTRIBUTE_UINT32, [](IMFAttributes* s) { return s->SetUINT32(kKeyA, 7); },
     [](IMFAttributes* s, const GUID& k) {
       UINT32 v = 0;
       HRESULT hr = s->GetUINT32(k, &v);
       EXPECT_TRUE(Failed(hr) || v == 7);
       return hr;
     }},
    {"uint64", MF_ATTRIBUTE_UINT64, [](IMFAttributes* s) { return s->SetUINT64(kKeyA, 1ull << 40); },
     [](IMFAttributes* s, const GUID& k) {
       UINT64 v = 0;
       HRESULT hr = s->GetUINT64(k, &v);
       // Bit 40 lies outside the low 32 bits, so a value cut to 32 bits would read back as 0 and
       // fail.
       EXPECT_TRUE(Failed(hr) || v == 1ull << 40);
       return hr;
     }},
    {"double", MF_ATTRIBUTE_DOUBLE, [](IMFAttributes* s) { return s->SetDouble(kKeyA, 2.5); },
     [](IMFAttributes* s, const GUID& k) {
       double v = 0;
       HRESULT hr = s->GetDouble(k, &v);
       EXPECT_TRUE(Failed(hr) || v == 2.5);
       return hr;
     }},
    {"guid", MF_ATTRIBUTE_GUID, [](IMFAttributes* s) { return s->SetGUID(kKeyA, kValueGuid); },
     [](IMFAttributes* s, const GUID& k) {
       GUID v{};
       HRESULT hr = s->GetGUID(k, &v);
       EXPECT_TRUE(Failed(hr) || v == kValueGuid);
       return hr;
     }},
    {"string", MF_ATTRIBUTE_STRING, [](IMFAttributes* s) { return s->SetString(kKeyA, u"Zorvi"); },
     [](IMFAttributes* s, const GUID& k) {
       WCHAR buffer[16] = {};
       UINT32 length = 0;
       HRESULT hr = s->GetString(k, buffer, 16, &length);
       // The reported length leaves out the terminating NUL: 5 for "Zorvi", which takes 6 of the
       // 16 places.
       EXPECT_TRUE(Failed(hr) || (length == 5 && std::u16string(buffer) == u"Zorvi"));
       return hr;
     }},
    {"blob", MF_ATTRIBUTE_BLOB, [](IMFAttributes* s) { return s->SetBlob(kKeyA, kBlob, sizeof kBlob); },
     [](IMFAttributes* s, const GUID& k) {
       std::uint8_t buffer[8] = {};
       UINT32 size = 0;
       HRESULT hr = s->GetBlob(k, buffer, sizeof buffer, &size);
       EXPECT_TRUE(Failed(hr) || (size == 5 && std::memcmp(buffer, kBlob, 5) == 0));
       return hr;
     }},
    {"unknown", MF_ATTRIBUTE_IUNKNOWN, [](IMFAttributes* s) { return s->SetUnknown(kKeyA, SharedObject().Get()); },
     [](IMFAttributes* s, const GUID& k) {
       ComPtr<IMFAttributes> v;
       HRESULT hr = s->GetUnknown(k, IID_IMFAttributes, v.PutVoid());
       EXPECT_TRUE(Failed(hr) || v.Get() == SharedObject().Get());
       return hr;
     }},
};

// Stores one type at a time and reads it with the getters of the whole table. With "uint32"
// stored, only the uint32 getter may return S_OK; the uint64 getter must refuse it rather than
// widen the value.
TEST(AttributeStoreTest, EachTypeReadsBackOnlyThroughItsOwnGetter) {
  for (const TypedCase& stored : kTypedCases) {
    SCOPED_TRACE(stored.name);
    ComPtr<IMFAttributes> store = NewStore();
    ASSERT_EQ(stored.set(store.Get()), S_OK);
    MF_ATTRIBUTE_TYPE type{};
    ASSERT_EQ(store->GetItemType(kKeyA, &type), S_OK);
    EXPECT_EQ(type, stored.type);
    for (const TypedCase& read : kTypedCases) {
      SCOPED_TRACE(read.name);
      // Both loops take references into the same array, so equal addresses mean the same row.
      EXPECT_EQ(read.get(store.Get(), kKeyA), &read == &stored ? S_OK : MF_E_INVALIDTYPE);
      // A missing key is reported as not found whichever getter asks, never as a wrong type.
      EXPECT_EQ(read.get(store.Get(), kKeyB), MF_E_ATTRIBUTENOTFOUND);
    }
    // Item copies are deep: the copy outlives the store's own value.
    PROPVARIANT copy;
    PropVariantInit(&copy);
    ASSERT_EQ(store->GetItem(kKeyA, &copy), S_OK);
    // The original goes before the copy is used; a copy that merely pointed into the store would
    // now read freed memory for a string or a blob.
    ASSERT_EQ(store->DeleteItem(kKeyA), S_OK);
    ComPtr<IMFAttributes> other = NewStore();
    EXPECT_EQ(other->SetItem(kKeyA, copy), S_OK);
    EXPECT_EQ(stored.get(other.Get(), kKeyA), S_OK);
    // Gives back what the copy owns: the string or blob memory, or the reference on the object.
    PropVariantClear(&copy);
  }
}

TEST(AttributeStoreTest, BuffersTooSmallAndAllocatedCopies) {
  ComPtr<IMFAttributes> store = NewStore();
  ASSERT_EQ(store->SetString(kKeyA, u"camera"), S_OK);
  ASSERT_EQ(store->SetBlob(kKeyB, kBlob, sizeof kBlob), S_OK);

  UINT32 length = 0;
  EXPECT_EQ(store->GetStringLength(kKeyA, &length), S_OK);
  EXPECT_EQ(length, 6u);
  WCHAR text[7] = {};
  EXPECT_EQ(store->GetString(kKeyA, text, 6, &length), E_NOT_SUFFICIENT_BUFFER);  // no room for the NUL
  // "camera" needs 6 characters plus the NUL, so 7 is the smallest size that works. The length
  // pointer is optional here.
  EXPECT_EQ(store->GetString(kKeyA, text, 7, nullptr), S_OK);
  EXPECT_EQ(std::u16string(text), u"camera");

  UINT32 size = 0;
  std::uint8_t blob[5] = {};
  EXPECT_EQ(store->GetBlobSize(kKeyB, &size), S_OK);
  EXPECT_EQ(size, 5u);
  // A blob has no terminator, so its 5 bytes fit a buffer of exactly 5 and fail only at 4.
  EXPECT_EQ(store->GetBlob(kKeyB, blob, 4, &size), E_NOT_SUFFICIENT_BUFFER);
  EXPECT_EQ(store->GetBlob(kKeyB, blob, 5, &size), S_OK);

  // The caller frees what GetAllocated* hands out (the sanitizer checks the pairing).
  WCHAR* allocated_text = nullptr;
  ASSERT_EQ(store->GetAllocatedString(kKeyA, &allocated_text, &length), S_OK);
  EXPECT_EQ(std::u16string(allocated_text, length), u"camera");
  EXPECT_EQ(allocated_text[length], 0);
  CoTaskMemFree(allocated_text);
  std::uint8_t* allocated_blob = nullptr;
  ASSERT_EQ(store->GetAllocatedBlob(kKeyB, &allocated_blob, &size), S_OK);
  EXPECT_EQ(std::memcmp(allocated_blob, kBlob, 5), 0);
  CoTaskMemFree(allocated_blob);

  // A failed allocation query leaves the outs cleared.
  allocated_text = reinterpret_cast<WCHAR*>(0x1);
  // kKeyB holds a blob, so the string getter refuses it. The pointer was set to a non-null value
  // first, since a null one could not show that the call cleared it.
  EXPECT_EQ(store->GetAllocatedString(kKeyB, &allocated_text, &length), MF_E_INVALIDTYPE);
  EXPECT_EQ(allocated_text, nullptr);
}

TEST(AttributeStoreTest, NullOutPointersAreRefused) {
  ComPtr<IMFAttributes> store = NewStore();
  ASSERT_EQ(store->SetUINT32(kKeyA, 1), S_OK);
  struct Case {
    const char* name;
    HRESULT hr;
  };
  UINT32 n = 0;
  // The calls run while this array is built; the loop below only compares results. kKeyA holds a
  // UINT32, so GetUINT64 or GetString on it must report the null pointer before the wrong type.
  // Where a call takes a second out pointer, n is passed so that just one is null.
  const Case cases[] = {
      {"GetItemType", store->GetItemType(kKeyA, nullptr)},
      {"CompareItem", store->CompareItem(kKeyA, PROPVARIANT{}, nullptr)},
      {"Compare", store->Compare(store.Get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, nullptr)},
      {"GetUINT32", store->GetUINT32(kKeyA, nullptr)},
      {"GetUINT64", store->GetUINT64(kKeyA, nullptr)},
      {"GetDouble", store->GetDouble(kKeyA, nullptr)},
      {"GetGUID", store->GetGUID(kKeyA, nullptr)},
      {"GetStringLength", store->GetStringLength(kKeyA, nullptr)},
      {"GetString", store->GetString(kKeyA, nullptr, 4, &n)},
      {"GetAllocatedString", store->GetAllocatedString(kKeyA, nullptr, &n)},
      {"GetBlobSize", store->GetBlobSize(kKeyA, nullptr)},
      {"GetBlob", store->GetBlob(kKeyA, nullptr, 4, &n)},
      {"GetAllocatedBlob", store->GetAllocatedBlob(kKeyA, nullptr, &n)},
      {"GetUnknown", store->GetUnknown(kKeyA, IID_IUnknown, nullptr)},
      {"SetString", store->SetString(kKeyB, nullptr)},
      {"GetCount", store->GetCount(nullptr)},
      {"GetItemByIndex", store->GetItemByIndex(0, nullptr, nullptr)},
      {"CopyAllItems", store->CopyAllItems(nullptr)},
      {"QueryInterface", store->QueryInterface(IID_IUnknown, nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hr, E_POINTER);
  }
  // GetItem with no value only tells whether the key exists.
  EXPECT_EQ(store->GetItem(kKeyA, nullptr), S_OK);
  // This also shows that the refused SetString above stored nothing under kKeyB.
  EXPECT_EQ(store->GetItem(kKeyB, nullptr), MF_E_ATTRIBUTENOTFOUND);
  // A value outside the seven types is not stored.
  PROPVARIANT signed_value;
  PropVariantInit(&signed_value);
  signed_value.vt = VT_I8;
  EXPECT_EQ(store->SetItem(kKeyB, signed_value), MF_E_INVALIDTYPE);
  // The store holds one item, so index 1 is the first one past the end.
  EXPECT_EQ(store->GetItemByIndex(1, &const_cast<GUID&>(kKeyC), nullptr), E_INVALIDARG);
}

TEST(AttributeStoreTest, CompareModes) {
  // ours {A=1, B=2}; each case gives theirs and the expected result per mode.
  struct Case {
    const char* name;
    std::vector<std::pair<GUID, UINT32>> theirs;
    // Expected results, in the order of the modes array below. Intersection looks only at keys
    // both stores have; smaller checks the items of the store with fewer of them.
    BOOL our_items, their_items, all_items, intersection, smaller;
  };
  // In "disjoint" no key is shared, so nothing disagrees and intersection is 1, but their single
  // item C is missing from ours, so smaller is 0. In "one value differs" B is 2 here and 5 there,
  // which fails every mode. An empty store matches trivially wherever its own items are the ones
  // checked.
  const Case cases[] = {
      {"same", {{kKeyA, 1}, {kKeyB, 2}}, 1, 1, 1, 1, 1},
      {"superset", {{kKeyA, 1}, {kKeyB, 2}, {kKeyC, 3}}, 1, 0, 0, 1, 1},
      {"subset", {{kKeyA, 1}}, 0, 1, 0, 1, 1},
      {"one value differs", {{kKeyA, 1}, {kKeyB, 5}}, 0, 0, 0, 0, 0},
      {"disjoint", {{kKeyC, 3}}, 0, 0, 0, 1, 0},
      {"empty", {}, 0, 1, 0, 1, 1},
  };
  ComPtr<IMFAttributes> ours = NewStore();
  ASSERT_EQ(ours->SetUINT32(kKeyA, 1), S_OK);
  ASSERT_EQ(ours->SetUINT32(kKeyB, 2), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IMFAttributes> theirs = NewStore();
    for (const auto& [key, value] : c.theirs) ASSERT_EQ(theirs->SetUINT32(key, value), S_OK);
    const std::pair<MF_ATTRIBUTES_MATCH_TYPE, BOOL> modes[] = {
        {MF_ATTRIBUTES_MATCH_OUR_ITEMS, c.our_items},       {MF_ATTRIBUTES_MATCH_THEIR_ITEMS, c.their_items},
        {MF_ATTRIBUTES_MATCH_ALL_ITEMS, c.all_items},       {MF_ATTRIBUTES_MATCH_INTERSECTION, c.intersection},
        {MF_ATTRIBUTES_MATCH_SMALLER, c.smaller}};
    for (const auto& [mode, expected] : modes) {
      SCOPED_TRACE(mode);
      // Neither 0 nor 1, so a Compare that returned S_OK without writing its result would fail the
      // check.
      BOOL result = 7;
      ASSERT_EQ(ours->Compare(theirs.Get(), mode, &result), S_OK);
      EXPECT_EQ(result, expected);
    }
  }
}

TEST(AttributeStoreTest, CopyAllItemsReplacesTheDestination) {
  ComPtr<IMFAttributes> from = NewStore();
  ComPtr<IMFAttributes> to = NewStore();
  ASSERT_EQ(from->SetUINT32(kKeyA, 1), S_OK);
  ASSERT_EQ(from->SetString(kKeyB, u"x"), S_OK);
  // An item only the destination has: if the copy merged instead of replacing, kKeyC would survive
  // and the all-items comparison below would give 0.
  ASSERT_EQ(to->SetUINT32(kKeyC, 9), S_OK);
  ASSERT_EQ(from->CopyAllItems(to.Get()), S_OK);
  BOOL same = 0;
  ASSERT_EQ(from->Compare(to.Get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
  EXPECT_EQ(same, 1);
}

// Slot N of an interface is its N-th method after IUnknown's three: a loader compiled elsewhere
// calls through the table, not through these declarations.
TEST(AttributeStoreTest, SlotsCalledThroughTheRawTable) {
  ComPtr<IMFAttributes> store = NewStore();
  // A COM object begins with the pointer to its method table. Entries 0 to 2 are QueryInterface,
  // AddRef and Release, so an interface's own slot N, counted from 0, is entry 3 + N: GetUINT32 at
  // slot 4 is entry 7.
  void** table = *reinterpret_cast<void***>(store.Get());
  using SetUint32 = HRESULT (*)(IMFAttributes*, const GUID&, UINT32);
  using GetUint32 = HRESULT (*)(IMFAttributes*, const GUID&, UINT32*);
  using GetCount = HRESULT (*)(IMFAttributes*, UINT32*);
  using AddRef = ULONG (*)(IMFAttributes*);
  using Release = ULONG (*)(IMFAttributes*);
  // The new store has one reference, held by the ComPtr. The Release that follows must bring it
  // back to 1, or the ComPtr would not free the store at the end.
  EXPECT_EQ(reinterpret_cast<AddRef>(table[1])(store.Get()), 2u);
  EXPECT_EQ(reinterpret_cast<Release>(table[2])(store.Get()), 1u);
  ASSERT_EQ(reinterpret_cast<SetUint32>(table[3 + 18])(store.Get(), kKeyA, 42), S_OK);
  UINT32 value = 0;
  ASSERT_EQ(reinterpret_cast<GetUint32>(table[3 + 4])(store.Get(), kKeyA, &value), S_OK);
  EXPECT_EQ(value, 42u);
  UINT32 count = 0;
  ASSERT_EQ(reinterpret_cast<GetCount>(table[3 + 27])(store.Get(), &count), S_OK);
  EXPECT_EQ(count, 1u);
}

ComPtr<IMFMediaEventQueue> NewQueue() {
  ComPtr<IMFMediaEventQueue> queue;
  EXPECT_EQ(MFCreateEventQueue(queue.Put()), S_OK);
  return queue;
}

// Returns 0 if GetType fails without writing, after recording the failure.
MediaEventType TypeOf(IMFMediaEvent* event) {
  MediaEventType type = 0;
  EXPECT_EQ(event->GetType(&type), S_OK);
  return type;
}

TEST(EventQueueTest, NoWaitOnAnEmptyQueueAndEventsInOrder) {
  ComPtr<IMFMediaEventQueue> queue = NewQueue();
  ComPtr<IMFMediaEvent> event;
  // Without the no-wait flag this call would block, as nothing has been queued yet.
  EXPECT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.Put()), MF_E_NO_EVENTS_AVAILABLE);
  EXPECT_EQ(event.Get(), nullptr);

  PROPVARIANT time;
  PropVariantInit(&time);
  time.vt = VT_I8;
  time.hVal = 1234;
  ASSERT_EQ(queue->QueueEventParamVar(MESourceStarted, kGuidNull, S_OK, &time), S_OK);
  // E_FAIL is the status the event carries, not the outcome of queueing it, which is still S_OK.
  // The value may be left out.
  ASSERT_EQ(queue->QueueEventParamVar(MESourceStopped, kGuidNull, E_FAIL, nullptr), S_OK);

  ASSERT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.Put()), S_OK);
  EXPECT_EQ(TypeOf(event.Get()), MESourceStarted);
  PROPVARIANT value;
  ASSERT_EQ(event->GetValue(&value), S_OK);
  EXPECT_EQ(value.vt, VT_I8);
  EXPECT_EQ(value.hVal, 1234);
  // Flags of 0 mean wait, but the second event is already queued, so this returns at once.
  ASSERT_EQ(queue->GetEvent(0, event.Put()), S_OK);
  EXPECT_EQ(TypeOf(event.Get()), MESourceStopped);
  HRESULT status = S_OK;
  ASSERT_EQ(event->GetStatus(&status), S_OK);
  EXPECT_EQ(status, E_FAIL);
  ASSERT_EQ(queue->Shutdown(), S_OK);
  // After a shutdown both ends refuse: nothing can be queued, and a poll reports the shutdown
  // rather than an empty queue.
  EXPECT_EQ(queue->QueueEventParamVar(MESourceStarted, kGuidNull, S_OK, nullptr), MF_E_SHUTDOWN);
  EXPECT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.Put()), MF_E_SHUTDOWN);
}

TEST(EventQueueTest, ShutdownReleasesABlockedGetEvent) {
  ComPtr<IMFMediaEventQueue> queue = NewQueue();
  std::promise<HRESULT> result;
  std::thread waiter([&] {
    ComPtr<IMFMediaEvent> event;
    result.set_value(queue->GetEvent(0, event.Put()));
  });
  // A second subscriber is refused while the first waits.
  ComPtr<IMFMediaEvent> event;
  // Polls until the waiter has subscribed, at most 500 times 2 ms, about a second. Before that the
  // queue is merely empty and answers with no events. Without this step Shutdown could come before
  // the wait, and the test would no longer show that a blocked call is released.
  for (int i = 0; i < 500 && queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.Put()) != MF_E_MULTIPLE_SUBSCRIBERS; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.Put()), MF_E_MULTIPLE_SUBSCRIBERS);
  ASSERT_EQ(queue->Shutdown(), S_OK);
  // The future hands over the waiter's result; were the waiter not woken, the test would hang
  // here.
  EXPECT_EQ(result.get_future().get(), MF_E_SHUTDOWN);
  waiter.join();
}

// Takes events asynchronously and re-arms itself from inside Invoke until it has `wanted`.
class RearmingCallback final : public IMFAsyncCallback {
 public:
  // The queue is kept as a plain pointer with no reference taken, so it must outlive every Invoke.
  RearmingCallback(IMFMediaEventQueue* queue, std::size_t wanted) : queue_(queue), wanted_(wanted) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IMFAsyncCallback) {
      *object = this;
      // The reference belongs to the caller, who has to release it.
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }  // lives on the test's stack
  HRESULT GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT Invoke(IMFAsyncResult* result) override {
    ComPtr<IMFMediaEvent> event;
    // Ends the finished request before a new one is begun below, as the queue accepts one
    // subscriber at a time.
    const HRESULT hr = queue_->EndGetEvent(result, event.Put());
    // Held across BeginGetEvent below. If an event is already waiting, the queue must call Invoke
    // from elsewhere rather than inside that call, or this thread would lock the same mutex twice.
    std::lock_guard lock(mutex_);
    invoke_thread_ = std::this_thread::get_id();
    if (Succeeded(hr)) types_.push_back(TypeOf(event.Get()));
    state_ = result->GetStateNoAddRef();
    // With 3 wanted, it re-arms after the first and second events and not after the third, so no
    // request is left pending.
    if (types_.size() < wanted_) {
      rearm_ = queue_->BeginGetEvent(this, nullptr);
    }
    done_.notify_all();
    return S_OK;
  }
  std::vector<MediaEventType> Wait() {
    std::unique_lock lock(mutex_);
    // On a timeout it returns what has arrived so far, so the caller's comparison fails and shows
    // which events are missing.
    done_.wait_for(lock, std::chrono::seconds(10), [this] { return types_.size() >= wanted_; });
    return types_;
  }
  // Starts at 1 for the test's own hold, so a value of 1 means nobody else has a reference. Atomic
  // because the work queue's thread and the test's thread both use it.
  std::atomic<ULONG> refs_{1};
  // Guards the results below, which Invoke writes on another thread; a test reading them directly
  // has to take it too.
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<MediaEventType> types_;
  std::thread::id invoke_thread_;
  IUnknown* state_ = nullptr;
  HRESULT rearm_ = S_OK;

 private:
  IMFMediaEventQueue* queue_;
  std::size_t wanted_;
};

TEST(EventQueueTest, AsyncCallbackRearmsAndRunsOnTheWorkQueue) {
  ComPtr<IMFMediaEventQueue> queue = NewQueue();
  ComPtr<IMFAttributes> state = NewStore();
  RearmingCallback callback(queue.Get(), 3);
  ASSERT_EQ(queue->BeginGetEvent(&callback, state.Get()), S_OK);
  // One pending request is the limit, even when the same callback asks again.
  EXPECT_EQ(queue->BeginGetEvent(&callback, nullptr), MF_E_MULTIPLE_SUBSCRIBERS);
  for (MediaEventType type : {MENewStream, MEStreamStarted, MEMediaSample}) {
    ASSERT_EQ(queue->QueueEventParamVar(type, kGuidNull, S_OK, nullptr), S_OK);
  }
  EXPECT_EQ(callback.Wait(), (std::vector<MediaEventType>{MENewStream, MEStreamStarted, MEMediaSample}));
  {
    std::lock_guard lock(callback.mutex_);
    EXPECT_NE(callback.invoke_thread_, std::this_thread::get_id());
    EXPECT_EQ(callback.rearm_, S_OK);
  }
  // Wait can return while the last Invoke is still finishing and its references are still held.
  // The queue gets about a second to go idle, so that the count below is final.
  for (int i = 0; i < 500 && WorkQueueBusy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(WorkQueueBusy());
  ASSERT_EQ(queue->Shutdown(), S_OK);
  StopWorkQueue();
  EXPECT_EQ(callback.refs_.load(), 1u);  // every reference the queue took was given back
}

TEST(EventQueueTest, ShutdownDropsAPendingCallback) {
  ComPtr<IMFMediaEventQueue> queue = NewQueue();
  RearmingCallback callback(queue.Get(), 1);
  ASSERT_EQ(queue->BeginGetEvent(&callback, nullptr), S_OK);
  // One reference is the test's own, the other is the queue's for the pending request.
  EXPECT_EQ(callback.refs_.load(), 2u);
  ASSERT_EQ(queue->Shutdown(), S_OK);
  // Read straight after Shutdown, so the queue must drop the callback before Shutdown returns; the
  // callback lives on this stack and must not be touched later.
  EXPECT_EQ(callback.refs_.load(), 1u);
  EXPECT_EQ(queue->BeginGetEvent(&callback, nullptr), MF_E_SHUTDOWN);
}

}  // namespace
}  // namespace quarnelo::virtual_camera::source
