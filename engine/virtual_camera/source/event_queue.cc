// Media events, event queues, asynchronous results and the library's one work-queue thread.
#include <time.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "virtual_camera/source/attributes_impl.h"
#include "virtual_camera/source/module.h"

namespace quarnelo::virtual_camera::source {
namespace {

class MediaEvent final : public AttributesImpl<IMFMediaEvent> {
 public:
  // The event takes over what `value` owns, so the caller must not clear its own variant once
  // construction has succeeded. MFCreateMediaEvent clears it only when the allocation fails.
  MediaEvent(MediaEventType type, const GUID& extended, HRESULT status, PROPVARIANT value)
      : type_(type), extended_(extended), status_(status), value_(value) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    return QueryAttributesObject(this, IID_IMFMediaEvent, iid, object);
  }
  QUARNELO_COM_REFCOUNTED

  HRESULT GetType(MediaEventType* type) override {
    if (type == nullptr) return E_POINTER;
    *type = type_;
    return S_OK;
  }
  HRESULT GetExtendedType(GUID* type) override {
    if (type == nullptr) return E_POINTER;
    *type = extended_;
    return S_OK;
  }
  HRESULT GetStatus(HRESULT* status) override {
    if (status == nullptr) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  HRESULT GetValue(PROPVARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    return PropVariantCopy(value, &value_);
  }

 private:
  // Private, so events live on the heap and end through Release. The interfaces have no virtual
  // destructor, so the delete has to happen inside this class, where QUARNELO_COM_REFCOUNTED puts
  // it.
  ~MediaEvent() { PropVariantClear(&value_); }

  RefCount refs_;
  ModuleLock module_lock_;
  const MediaEventType type_;
  const GUID extended_;
  const HRESULT status_;
  PROPVARIANT value_;
};

// Carries one event from DispatchLocked to the callback: the event is `object_`, the caller's own
// state is `state_`. EndGetEvent takes the event back out through GetObject.
class AsyncResult final : public IMFAsyncResult {
 public:
  AsyncResult(IUnknown* state, IUnknown* object)
      : state_(ComPtr<IUnknown>::Share(state)), object_(ComPtr<IUnknown>::Share(object)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IMFAsyncResult || iid == IID_IAgileObject) {
      *object = static_cast<IMFAsyncResult*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  QUARNELO_COM_REFCOUNTED

  HRESULT GetState(IUnknown** state) override {
    if (state == nullptr) return E_POINTER;
    state_.CopyTo(state);
    // CopyTo has already written null when there is no state, so the caller gets a null pointer
    // together with E_POINTER. GetObject answers the same way.
    return state_ ? S_OK : E_POINTER;
  }
  HRESULT GetStatus() override { return status_; }
  HRESULT SetStatus(HRESULT status) override {
    status_ = status;
    return S_OK;
  }
  HRESULT GetObject(IUnknown** object) override {
    if (object == nullptr) return E_POINTER;
    object_.CopyTo(object);
    return object_ ? S_OK : E_POINTER;
  }
  // The pointer is borrowed: it stays valid only while this result, or another reference to the
  // state, is alive.
  IUnknown* GetStateNoAddRef() override { return state_.Get(); }

 private:
  ~AsyncResult() = default;
  RefCount refs_;
  ModuleLock module_lock_;
  ComPtr<IUnknown> state_;
  ComPtr<IUnknown> object_;
  std::atomic<HRESULT> status_{S_OK};
};

// One thread that runs asynchronous callbacks in order, outside every other lock.
class WorkQueue {
 public:
  ~WorkQueue() { Stop(); }

  // Starts the thread on the first job, so a library that never dispatches an event never has one.
  // Returns false if the thread or the queue entry could not be made; the job is then not run.
  bool Post(ComPtr<IMFAsyncCallback> callback, ComPtr<IMFAsyncResult> result) {
    std::lock_guard lock(mutex_);
    try {
      if (!thread_.joinable()) {
        // A Post after Stop starts a new thread. Without this reset Run would see the old flag and
        // return at once.
        stopping_ = false;
        thread_ = std::thread([this] { Run(); });
      }
      jobs_.push_back(Job{std::move(callback), std::move(result)});
    } catch (...) {
      return false;
    }
    wake_.notify_one();
    return true;
  }

  // True from Post until the job has run and its references are released, because Run clears
  // `running_` only after emptying the job.
  bool Busy() {
    std::lock_guard lock(mutex_);
    return !jobs_.empty() || running_;
  }

  // Drops the jobs that have not started and waits for the one that is running. The thread and the
  // jobs are moved out under the lock but joined and released outside it, since Run needs the
  // mutex to finish and a released object may call back into the queue.
  void Stop() {
    std::thread thread;
    std::deque<Job> dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      thread = std::move(thread_);
      dropped.swap(jobs_);
    }
    wake_.notify_all();
    // A callback may itself call Stop. The thread cannot join itself, so it is detached instead;
    // destroying a std::thread that is still joinable would end the process.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    if (thread.joinable()) thread.detach();
  }

 private:
  struct Job {
    ComPtr<IMFAsyncCallback> callback;
    ComPtr<IMFAsyncResult> result;
  };

  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping wins over waiting jobs.
      if (stopping_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
      // The callback runs unlocked so that it can post further jobs, for instance by calling
      // BeginGetEvent again.
      lock.unlock();
      job.callback->Invoke(job.result.Get());
      // Releases the callback and the result before the lock is taken again: their destructors may
      // run here and must not find the mutex held.
      job = Job{};
      lock.lock();
      running_ = false;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;  // guarded by mutex_
  bool running_ = false;  // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // guarded by mutex_
};

// Destroyed when the library is unloaded, which joins the thread.
WorkQueue g_work_queue;

// A first-in, first-out event queue with at most one subscriber at a time: either a thread blocked
// in GetEvent (`waiter_`) or an armed callback (`callback_`), never both. Shutdown is final;
// nothing sets `shutdown_` back.
class EventQueue final : public IMFMediaEventQueue {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IMFMediaEventQueue || iid == IID_IAgileObject) {
      *object = static_cast<IMFMediaEventQueue*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  QUARNELO_COM_REFCOUNTED

  HRESULT GetEvent(DWORD flags, IMFMediaEvent** event) override {
    if (event == nullptr) return E_POINTER;
    *event = nullptr;
    std::unique_lock lock(mutex_);
    if (shutdown_) return MF_E_SHUTDOWN;
    if (waiter_ || callback_) return MF_E_MULTIPLE_SUBSCRIBERS;
    // Checked before `waiter_` is set, so a call that does not wait leaves no subscription behind.
    if (events_.empty() && (flags & MF_EVENT_FLAG_NO_WAIT) != 0) return MF_E_NO_EVENTS_AVAILABLE;
    waiter_ = true;
    // The wait releases the mutex, so QueueEvent and Shutdown can get in. `waiter_` stays true
    // meanwhile and turns other subscribers away.
    wake_.wait(lock, [this] { return shutdown_ || !events_.empty(); });
    waiter_ = false;
    if (shutdown_) return MF_E_SHUTDOWN;
    *event = events_.front().Detach();
    // Detach has moved the queue's reference to the caller, so this removes an empty pointer and
    // releases nothing.
    events_.pop_front();
    return S_OK;
  }

  // Arms the callback for a single event; the next event needs another call. `state` may be null.
  HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
    if (callback == nullptr) return E_POINTER;
    std::unique_lock lock(mutex_);
    if (shutdown_) return MF_E_SHUTDOWN;
    if (waiter_ || callback_) return MF_E_MULTIPLE_SUBSCRIBERS;
    callback_ = ComPtr<IMFAsyncCallback>::Share(callback);
    state_ = ComPtr<IUnknown>::Share(state);
    // An event may already be waiting, and no later QueueEvent is certain to come and deliver it.
    return DispatchLocked(lock);
  }

  // Reads the event from the result and never touches the queue, so an event already dispatched
  // can still be collected after Shutdown.
  HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
    if (event == nullptr || result == nullptr) return E_POINTER;
    *event = nullptr;
    ComPtr<IUnknown> object;
    HRESULT hr = result->GetObject(object.Put());
    if (Failed(hr)) return hr;
    return object->QueryInterface(IID_IMFMediaEvent, reinterpret_cast<void**>(event));
  }

  HRESULT QueueEvent(IMFMediaEvent* event) override {
    if (event == nullptr) return E_POINTER;
    std::unique_lock lock(mutex_);
    if (shutdown_) return MF_E_SHUTDOWN;
    try {
      events_.push_back(ComPtr<IMFMediaEvent>::Share(event));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    // Wakes a thread in GetEvent. With such a waiter `callback_` is null, so DispatchLocked leaves
    // the event for it.
    wake_.notify_all();
    return DispatchLocked(lock);
  }

  HRESULT QueueEventParamVar(MediaEventType type, REFGUID extended, HRESULT status,
                             const PROPVARIANT* value) override {
    ComPtr<IMFMediaEvent> event;
    HRESULT hr = MFCreateMediaEvent(type, extended, status, value, event.Put());
    if (Failed(hr)) return hr;
    return QueueEvent(event.Get());
  }

  HRESULT QueueEventParamUnk(MediaEventType type, REFGUID extended, HRESULT status,
                             IUnknown* object) override {
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_UNKNOWN;
    // The variant only borrows `object`: no reference is added here, so it is not cleared
    // afterwards either.
    value.punkVal = object;
    return QueueEventParamVar(type, extended, status, &value);
  }

  // Wakes a blocked GetEvent, which then returns MF_E_SHUTDOWN. An armed callback is released
  // without being invoked.
  HRESULT Shutdown() override {
    // These locals outlive the lock scope, so the final releases run unlocked and a destructor may
    // call into this queue.
    std::deque<ComPtr<IMFMediaEvent>> dropped;
    ComPtr<IMFAsyncCallback> callback;
    ComPtr<IUnknown> state;
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
      dropped.swap(events_);
      callback = std::move(callback_);
      state = std::move(state_);
    }
    wake_.notify_all();
    return S_OK;
  }

 private:
  ~EventQueue() = default;

  // Hands the oldest event to a pending asynchronous waiter. The callback's references leave the
  // queue before the work queue gets them, so a callback may re-arm at once.
  HRESULT DispatchLocked(std::unique_lock<std::mutex>& lock) {
    if (!callback_ || events_.empty()) return S_OK;
    ComPtr<IMFMediaEvent> event = std::move(events_.front());
    events_.pop_front();
    ComPtr<IMFAsyncCallback> callback = std::move(callback_);
    ComPtr<IUnknown> state = std::move(state_);
    // Unlocked here because Post takes the work queue's own mutex. On this path the lock comes
    // back released, so callers must not touch guarded fields after the call.
    lock.unlock();
    auto* raw = new (std::nothrow) AsyncResult(state.Get(), event.Get());
    if (raw == nullptr) return E_OUTOFMEMORY;
    // The new result's count starts at one; Attach takes over that reference without adding
    // another.
    if (!g_work_queue.Post(std::move(callback), ComPtr<IMFAsyncResult>::Attach(raw))) return E_OUTOFMEMORY;
    return S_OK;
  }

  RefCount refs_;
  ModuleLock module_lock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ComPtr<IMFMediaEvent>> events_;  // guarded by mutex_
  ComPtr<IMFAsyncCallback> callback_;          // guarded by mutex_
  ComPtr<IUnknown> state_;                     // guarded by mutex_
  bool waiter_ = false;                        // guarded by mutex_
  bool shutdown_ = false;                      // guarded by mutex_
};

}  // namespace

// A null `value` gives the event an empty variant. On success the caller owns the single
// reference.
HRESULT MFCreateMediaEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                           const PROPVARIANT* value, IMFMediaEvent** event) {
  if (event == nullptr) return E_POINTER;
  *event = nullptr;
  PROPVARIANT copy;
  PropVariantInit(&copy);
  if (value != nullptr) {
    const HRESULT hr = PropVariantCopy(&copy, value);
    if (Failed(hr)) return hr;
  }
  *event = new (std::nothrow) MediaEvent(type, extended_type, status, copy);
  // No event took over the copy, so it has to be cleared here.
  if (*event == nullptr) {
    PropVariantClear(&copy);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT MFCreateEventQueue(IMFMediaEventQueue** queue) {
  if (queue == nullptr) return E_POINTER;
  *queue = new (std::nothrow) EventQueue();
  return *queue == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Monotonic time in units of 100 ns, unaffected by changes to the wall clock: 2 s and 345,678,900
// ns give 20,000,000 + 3,456,789 = 23,456,789.
LONGLONG MFGetSystemTime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<LONGLONG>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}

bool WorkQueueBusy() { return g_work_queue.Busy(); }

// Returns after the running callback has finished, unless called from that callback. A later event
// dispatch starts the thread again.
void StopWorkQueue() { g_work_queue.Stop(); }

}  // namespace quarnelo::virtual_camera::source
