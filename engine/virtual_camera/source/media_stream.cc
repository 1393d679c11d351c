/*
 * Serves camera frames on request by copying the engine's shared texture into samples from an
 * allocator the stream is given, and reports samples, starts and stops as events on a queue. The
 * calls build on each other: Initialize, SetAllocator, SetD3DManager, Start, then RequestSample
 * once per frame. RequestSample takes a sample from the allocator, has SharedFrameReader fill it
 * on the GPU, stamps it and queues it. The stream's mutex guards the state these calls share, but
 * the event methods only copy the queue pointer under it. Shutdown drops the resources, after
 * which requests and event calls fail.
 */
#include "virtual_camera/source/media_source.h"
#include "virtual_camera/source/camera_record.h"
#include "virtual_camera/source/shared_frame.h"

namespace quarnelo::virtual_camera::source {

// Zeroes the byte count before failing, so a caller that ignores the result sees no stale length.
// Set-not-found tells it that the property set is not supported.
HRESULT RefuseKernelStreaming(ULONG* bytes_returned) {
  if (bytes_returned == nullptr) return E_POINTER;
  *bytes_returned = 0;
  return HresultFromWin32(kErrorSetNotFound);
}

HRESULT OpenSharedFrameTexture(ID3D11Device* device, ID3D11Texture2D** texture) {
  if (device == nullptr || texture == nullptr) return E_POINTER;
  *texture = nullptr;
  ComPtr<ID3D11Device1> device1;
  const HRESULT hr = device->QueryInterface(IID_ID3D11Device1, device1.PutVoid());
  if (Failed(hr)) return hr;
  std::string narrow;
  const HRESULT named = PublishedFrameTextureName(&narrow);
  if (Failed(named)) return named;
  // Object names are ASCII.
  const std::u16string name(narrow.begin(), narrow.end());
  return device1->OpenSharedResourceByName(name.c_str(), kSharedFrameAccess,
                                           IID_ID3D11Texture2D, reinterpret_cast<void**>(texture));
}

// Each step needs the one before: manager, handle, device, context, texture, mutex. A failure once
// the handle is open undoes everything, so CopyInto can judge readiness from its pointers alone.
HRESULT SharedFrameReader::Attach(IUnknown* device_manager) {
  if (device_manager == nullptr) return E_POINTER;
  // An earlier attachment goes first, because its handle has to be closed on the manager that
  // opened it and the next step replaces that manager.
  Reset();
  HRESULT hr = device_manager->QueryInterface(IID_IMFDXGIDeviceManager, manager_.PutVoid());
  if (Failed(hr)) return hr;
  hr = manager_->OpenDeviceHandle(&device_handle_);
  if (Failed(hr)) {
    device_handle_ = nullptr;
    return hr;
  }
  hr = manager_->GetVideoService(device_handle_, IID_ID3D11Device, device_.PutVoid());
  if (Succeeded(hr)) {
    device_->GetImmediateContext(context_.Put());
    hr = OpenSharedFrameTexture(device_.Get(), texture_.Put());
  }
  if (Succeeded(hr)) hr = texture_->QueryInterface(IID_IDXGIKeyedMutex, keyed_mutex_.PutVoid());
  if (Failed(hr)) Reset();
  return hr;
}

// Releases in reverse order of Attach. The manager goes last because CloseDeviceHandle needs it,
// and the handle is cleared so that a second Reset, such as the destructor's, does not close it
// twice.
void SharedFrameReader::Reset() {
  keyed_mutex_.Reset();
  texture_.Reset();
  context_.Reset();
  device_.Reset();
  if (device_handle_ != nullptr && manager_) manager_->CloseDeviceHandle(device_handle_);
  device_handle_ = nullptr;
  manager_.Reset();
}

HRESULT SharedFrameReader::CopyInto(IMFSample* sample) {
  if (sample == nullptr) return E_POINTER;
  if (!context_ || !texture_ || !keyed_mutex_) return MF_E_NOT_INITIALIZED;
  ComPtr<IMFMediaBuffer> buffer;
  HRESULT hr = sample->GetBufferByIndex(0, buffer.Put());
  if (Failed(hr)) return hr;
  ComPtr<IMFDXGIBuffer> dxgi;
  hr = buffer->QueryInterface(IID_IMFDXGIBuffer, dxgi.PutVoid());
  if (Failed(hr)) return hr;
  ComPtr<ID3D11Texture2D> target;
  hr = dxgi->GetResource(IID_ID3D11Texture2D, target.PutVoid());
  if (Failed(hr)) return hr;
  UINT32 subresource = 0;
  hr = dxgi->GetSubresourceIndex(&subresource);
  if (Failed(hr)) return hr;

  D3D11_TEXTURE2D_DESC wanted{};
  D3D11_TEXTURE2D_DESC shared{};
  target->GetDesc(&wanted);
  texture_->GetDesc(&shared);
  // CopySubresourceRegion neither scales nor reports an error, so a mismatch has to be caught
  // here. A 1280 by 720 shared texture and a 1920 by 1080 sample give MF_E_INVALIDMEDIATYPE.
  if (wanted.Width != shared.Width || wanted.Height != shared.Height || wanted.Format != shared.Format) {
    return MF_E_INVALIDMEDIATYPE;
  }
  // Takes the texture with key 1 and hands it back with key 0, so the next call has to wait until
  // it is released with key 1 again. That keeps one frame from being read twice.
  hr = keyed_mutex_->AcquireSync(1, kSharedFrameReadTimeoutMs);
  // A wait that runs out yields WAIT_TIMEOUT, a positive value that a plain failure test would let
  // through, hence the comparison with S_OK.
  if (hr != S_OK && hr != WAIT_ABANDONED) return HresultFromWin32(kErrorTimeout);
  context_->CopySubresourceRegion(target.Get(), subresource, 0, 0, 0, texture_.Get(), 0, nullptr);
  return keyed_mutex_->ReleaseSync(0);
}

HRESULT MediaStream::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IUnknown || iid == IID_IMFMediaEventGenerator || iid == IID_IMFMediaStream ||
      iid == IID_IMFMediaStream2 || iid == IID_IAgileObject) {
    *object = static_cast<IMFMediaStream2*>(this);
  } else if (iid == IID_IKsControl) {
    *object = static_cast<IKsControl*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// Returns a counted copy, so a caller can block in the queue without holding mutex_, and the queue
// outlives a Shutdown that drops queue_ meanwhile. Null means not initialized or shut down.
ComPtr<IMFMediaEventQueue> MediaStream::Queue() {
  std::lock_guard lock(mutex_);
  return queue_;
}

HRESULT MediaStream::GetEvent(DWORD flags, IMFMediaEvent** event) {
  if (event == nullptr) return E_POINTER;
  *event = nullptr;
  ComPtr<IMFMediaEventQueue> queue = Queue();
  if (!queue) return MF_E_SHUTDOWN;
  return queue->GetEvent(flags, event);
}

HRESULT MediaStream::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
  ComPtr<IMFMediaEventQueue> queue = Queue();
  if (!queue) return MF_E_SHUTDOWN;
  return queue->BeginGetEvent(callback, state);
}

HRESULT MediaStream::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
  if (event == nullptr) return E_POINTER;
  *event = nullptr;
  ComPtr<IMFMediaEventQueue> queue = Queue();
  if (!queue) return MF_E_SHUTDOWN;
  return queue->EndGetEvent(result, event);
}

HRESULT MediaStream::QueueEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                                const PROPVARIANT* value) {
  ComPtr<IMFMediaEventQueue> queue = Queue();
  if (!queue) return MF_E_SHUTDOWN;
  return queue->QueueEventParamVar(type, extended_type, status, value);
}

HRESULT MediaStream::GetMediaSource(IMFMediaSource** source) {
  if (source == nullptr) return E_POINTER;
  *source = nullptr;
  std::lock_guard lock(mutex_);
  if (!source_) return MF_E_SHUTDOWN;
  *source = source_.Get();
  (*source)->AddRef();
  return S_OK;
}

HRESULT MediaStream::GetStreamDescriptor(IMFStreamDescriptor** descriptor) {
  if (descriptor == nullptr) return E_POINTER;
  *descriptor = nullptr;
  std::lock_guard lock(mutex_);
  if (!descriptor_) return MF_E_SHUTDOWN;
  descriptor_.CopyTo(descriptor);
  return S_OK;
}

// The frame arrives as an MEMediaSample event, not through the return value. If a step before that
// fails, such as the reader's wait, no event is queued and the local pointer releases the sample.
HRESULT MediaStream::RequestSample(IUnknown* token) {
  std::lock_guard lock(mutex_);
  if (!allocator_ || !queue_ || state_ != MF_STREAM_STATE_RUNNING) return MF_E_INVALIDREQUEST;
  ComPtr<IMFSample> sample;
  HRESULT hr = allocator_->AllocateSample(sample.Put());
  if (Failed(hr)) return hr;
  hr = reader_.CopyInto(sample.Get());
  if (Succeeded(hr)) hr = sample->SetSampleTime(MFGetSystemTime());
  // Durations count units of 100 nanoseconds: at 30 frames per second, 10,000,000 / 30 gives
  // 333,333.
  if (Succeeded(hr)) hr = sample->SetSampleDuration(static_cast<LONGLONG>(10'000'000u / frames_per_second_));
  if (Succeeded(hr) && token != nullptr) hr = sample->SetUnknown(MFSampleExtension_Token, token);
  if (Failed(hr)) return hr;
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_UNKNOWN;
  // The variant borrows the reference that sample holds. Clearing it with PropVariantClear would
  // release that reference a second time.
  value.punkVal = sample.Get();
  return queue_->QueueEventParamVar(MEMediaSample, kGuidNull, S_OK, &value);
}

HRESULT MediaStream::SetStreamState(MF_STREAM_STATE state) {
  std::lock_guard lock(mutex_);
  if (!queue_) return MF_E_SHUTDOWN;
  switch (state) {
    case MF_STREAM_STATE_STOPPED:
      state_ = MF_STREAM_STATE_STOPPED;
      return S_OK;
    case MF_STREAM_STATE_PAUSED:
      if (state_ == MF_STREAM_STATE_STOPPED) return MF_E_INVALID_STATE_TRANSITION;
      state_ = MF_STREAM_STATE_PAUSED;
      return S_OK;
    case MF_STREAM_STATE_RUNNING:
      if (state_ == MF_STREAM_STATE_RUNNING) return S_OK;
      // Running without a new Start relies on the subtype an earlier Start accepted. On a fresh
      // stream subtype_ is still kGuidNull, so this returns MF_E_NOT_INITIALIZED.
      if (!allocator_ || !(subtype_ == MFVideoFormat_RGB32)) return MF_E_NOT_INITIALIZED;
      state_ = MF_STREAM_STATE_RUNNING;
      return S_OK;
  }
  return MF_E_INVALID_STATE_TRANSITION;
}

HRESULT MediaStream::GetStreamState(MF_STREAM_STATE* state) {
  if (state == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  *state = state_;
  return S_OK;
}

HRESULT MediaStream::KsProperty(KSIDENTIFIER*, ULONG, void*, ULONG, ULONG* bytes_returned) {
  return RefuseKernelStreaming(bytes_returned);
}
HRESULT MediaStream::KsMethod(KSIDENTIFIER*, ULONG, void*, ULONG, ULONG* bytes_returned) {
  return RefuseKernelStreaming(bytes_returned);
}
HRESULT MediaStream::KsEvent(KSIDENTIFIER*, ULONG, void*, ULONG, ULONG* bytes_returned) {
  return RefuseKernelStreaming(bytes_returned);
}

namespace {

// Each step runs only if the ones before it succeeded, so hr carries the first failure. Paired
// values put the first number in the high 32 bits: 1920 by 1080 becomes (1920 << 32) | 1080.
// Widening to UINT64 has to come before the shift, since a 32-bit value cannot be shifted by 32.
HRESULT MakeStreamType(const SharedFrameFormat& format, UINT32 fps, ComPtr<IMFMediaType>& type) {
  HRESULT hr = MFCreateMediaType(type.Put());
  if (Succeeded(hr)) hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  if (Succeeded(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
  if (Succeeded(hr)) hr = type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{format.width} << 32) | format.height);
  if (Succeeded(hr)) hr = type->SetUINT32(MF_MT_DEFAULT_STRIDE, format.width * 4);
  if (Succeeded(hr)) hr = type->SetUINT32(MF_MT_INTERLACE_MODE, 2);
  if (Succeeded(hr)) hr = type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
  if (Succeeded(hr)) hr = type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{fps} << 32) | 1);
  if (Succeeded(hr)) hr = type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, (UINT64{1} << 32) | 1);
  return hr;
}

}  // namespace

HRESULT MediaStream::Initialize(MediaSource* source, DWORD stream_identifier,
                                const SharedFrameFormat& format) {
  if (source == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  source_ = ComPtr<IMFMediaSourceEx>::Share(source);
  // A zero rate would make RequestSample divide by zero.
  frames_per_second_ = format.frames_per_second != 0 ? format.frames_per_second : 30;

  HRESULT hr = MFCreateAttributes(attributes_.Put(), 4);
  if (Succeeded(hr)) hr = attributes_->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, PINNAME_VIDEO_CAPTURE);
  if (Succeeded(hr)) hr = attributes_->SetUINT32(MF_DEVICESTREAM_STREAM_ID, stream_identifier);
  if (Succeeded(hr)) hr = attributes_->SetUINT32(MF_DEVICESTREAM_FRAMESERVER_SHARED, 1);
  if (Succeeded(hr)) hr = attributes_->SetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, 1);
  if (Failed(hr)) return hr;
  hr = MFCreateEventQueue(queue_.Put());
  if (Failed(hr)) return hr;
  ComPtr<IMFMediaType> type;
  hr = MakeStreamType(format, frames_per_second_, type);
  if (Failed(hr)) return hr;
  IMFMediaType* types[] = {type.Get()};
  hr = MFCreateStreamDescriptor(stream_identifier, 1, types, descriptor_.Put());
  if (Failed(hr)) return hr;
  ComPtr<IMFMediaTypeHandler> handler;
  hr = descriptor_->GetMediaTypeHandler(handler.Put());
  if (Succeeded(hr)) hr = handler->SetCurrentMediaType(type.Get());
  return hr;
}

// A null type keeps the subtype of an earlier Start and sets up the samples from the handler's
// current type. The first Start therefore has to pass a type, because the initial kGuidNull is
// refused.
HRESULT MediaStream::Start(IMFMediaType* type) {
  std::lock_guard lock(mutex_);
  if (!queue_ || !allocator_) return MF_E_SHUTDOWN;
  if (type != nullptr) {
    GUID subtype{};
    const HRESULT hr = type->GetGUID(MF_MT_SUBTYPE, &subtype);
    if (Failed(hr)) return hr;
    subtype_ = subtype;
  }
  if (!(subtype_ == MFVideoFormat_RGB32)) return MF_E_INVALIDMEDIATYPE;
  ComPtr<IMFMediaType> current;
  ComPtr<IMFMediaTypeHandler> handler;
  HRESULT hr = descriptor_->GetMediaTypeHandler(handler.Put());
  if (Succeeded(hr)) hr = handler->GetCurrentMediaType(current.Put());
  // The pool holds four samples. While the client keeps all four, AllocateSample fails, so samples
  // have to be released for frames to flow.
  if (Succeeded(hr)) hr = allocator_->InitializeSampleAllocator(4, type != nullptr ? type : current.Get());
  if (Failed(hr)) return hr;
  hr = queue_->QueueEventParamVar(MEStreamStarted, kGuidNull, S_OK, nullptr);
  if (Failed(hr)) return hr;
  state_ = MF_STREAM_STATE_RUNNING;
  return S_OK;
}

HRESULT MediaStream::Stop() {
  std::lock_guard lock(mutex_);
  if (!queue_) return MF_E_SHUTDOWN;
  if (state_ == MF_STREAM_STATE_STOPPED) return S_OK;
  if (allocator_) {
    const HRESULT hr = allocator_->UninitializeSampleAllocator();
    if (Failed(hr)) return hr;
  }
  const HRESULT hr = queue_->QueueEventParamVar(MEStreamStopped, kGuidNull, S_OK, nullptr);
  if (Failed(hr)) return hr;
  state_ = MF_STREAM_STATE_STOPPED;
  return S_OK;
}

// Breaks the reference cycle between stream and source. Locals are destroyed in reverse order, so
// source has to stay declared above lock to outlive it.
void MediaStream::Shutdown() {
  ComPtr<IMFMediaSourceEx> source;  // released after the lock: it may be the last reference
  std::lock_guard lock(mutex_);
  reader_.Reset();
  allocator_.Reset();
  // Shut down before it is dropped, because callers may still be waiting on copies they got from
  // Queue().
  if (queue_) queue_->Shutdown();
  queue_.Reset();
  descriptor_.Reset();
  source = std::move(source_);
  attributes_.Reset();
  state_ = MF_STREAM_STATE_STOPPED;
}

HRESULT MediaStream::SetAllocator(IUnknown* allocator) {
  if (allocator == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  allocator_.Reset();
  return allocator->QueryInterface(IID_IMFVideoSampleAllocatorEx, allocator_.PutVoid());
}

HRESULT MediaStream::SetD3DManager(IUnknown* manager) {
  if (manager == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (!allocator_) return MF_E_NOT_INITIALIZED;
  // Allocator and reader have to share one manager: a texture copy works only between resources of
  // the same device.
  const HRESULT hr = allocator_->SetDirectXManager(manager);
  if (Failed(hr)) return hr;
  return reader_.Attach(manager);
}

ComPtr<IMFAttributes> MediaStream::Attributes() {
  std::lock_guard lock(mutex_);
  return attributes_;
}

}  // namespace quarnelo::virtual_camera::source
