/*
 * Implements a live media source with one video stream, whose frame size comes from a shared
 * texture probed on the graphics adapters. Initialize builds the attributes, the stream, the
 * presentation descriptor and last the event queue; Start and Stop then drive the stream and
 * report through that queue. One mutex guards these members, and a null queue_ is what marks the
 * source as not initialised or shut down. Shutdown drops them all, after which calls that need
 * them fail.
 */
#include "virtual_camera/source/media_source.h"

#include <new>

namespace quarnelo::virtual_camera::source {

// Walks the adapters until one can open the shared texture. With a single adapter that cannot,
// index 0 is skipped and index 1 gives DXGI_ERROR_NOT_FOUND, which is returned as the Win32
// not-found error. On failure a non-null format is left at 0 by 0.
HRESULT ProbeSharedFrameFormat(SharedFrameFormat* format) {
  if (format == nullptr) return E_POINTER;
  *format = SharedFrameFormat{0, 0, 30};
  ComPtr<IDXGIFactory1> factory;
  HRESULT hr = CreateDXGIFactory1(IID_IDXGIFactory1, factory.PutVoid());
  if (Failed(hr)) return hr;
  for (UINT32 index = 0;; ++index) {
    ComPtr<IDXGIAdapter1> adapter;
    hr = factory->EnumAdapters1(index, adapter.Put());
    if (hr == DXGI_ERROR_NOT_FOUND) return HresultFromWin32(kErrorNotFound);
    if (Failed(hr)) return hr;
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    if (Failed(D3D11CreateDevice(adapter.Get(), 0x20, device.Put(), context.Put()))) continue;
    ComPtr<ID3D11Texture2D> texture;
    if (Failed(OpenSharedFrameTexture(device.Get(), texture.Put()))) continue;
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    // A texture that opens but has the wrong format or an empty size ends the search; later
    // adapters are not tried.
    if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM || desc.Width == 0 || desc.Height == 0) {
      return MF_E_INVALIDMEDIATYPE;
    }
    *format = SharedFrameFormat{desc.Width, desc.Height, 30};
    return S_OK;
  }
}

// Each interface needs its own base cast, since the bases have separate vtables. IUnknown always
// maps to the IMFMediaSourceEx base, because COM identity requires the same pointer on every such
// query.
HRESULT MediaSource::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IUnknown || iid == IID_IMFMediaEventGenerator || iid == IID_IMFMediaSource ||
      iid == IID_IMFMediaSourceEx || iid == IID_IAgileObject) {
    *object = static_cast<IMFMediaSourceEx*>(this);
  } else if (iid == IID_IMFGetService) {
    *object = static_cast<IMFGetService*>(this);
  } else if (iid == IID_IKsControl) {
    *object = static_cast<IKsControl*>(this);
  } else if (iid == IID_IMFSampleAllocatorControl) {
    *object = static_cast<IMFSampleAllocatorControl*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// Returns a counted reference, so the caller can use the queue without the lock even if Shutdown
// resets queue_ meanwhile.
ComPtr<IMFMediaEventQueue> MediaSource::Queue() {
  std::lock_guard lock(mutex_);
  return queue_;
}

HRESULT MediaSource::GetEvent(DWORD flags, IMFMediaEvent** event) {
  if (event == nullptr) return E_POINTER;
  *event = nullptr;
  // GetEvent may block until an event arrives, so the wait must happen without mutex_. Holding it
  // would stop QueueEvent from delivering an event and Shutdown from waking the waiter.
  ComPtr<IMFMediaEventQueue> queue = Queue();
  if (!queue) return MF_E_SHUTDOWN;
  return queue->GetEvent(flags, event);
}

HRESULT MediaSource::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
  // Holding the lock is fine here, unlike in GetEvent: this call only registers the callback,
  // which runs later on the work-queue thread.
  std::lock_guard lock(mutex_);
  if (!queue_) return MF_E_SHUTDOWN;
  return queue_->BeginGetEvent(callback, state);
}

HRESULT MediaSource::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
  if (event == nullptr) return E_POINTER;
  *event = nullptr;
  std::lock_guard lock(mutex_);
  if (!queue_) return MF_E_SHUTDOWN;
  return queue_->EndGetEvent(result, event);
}

HRESULT MediaSource::QueueEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                                const PROPVARIANT* value) {
  std::lock_guard lock(mutex_);
  if (!queue_) return MF_E_SHUTDOWN;
  return queue_->QueueEventParamVar(type, extended_type, status, value);
}

HRESULT MediaSource::GetCharacteristics(DWORD* characteristics) {
  if (characteristics == nullptr) return E_POINTER;
  *characteristics = MFMEDIASOURCE_IS_LIVE;
  return S_OK;
}

HRESULT MediaSource::CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) {
  if (descriptor == nullptr) return E_POINTER;
  *descriptor = nullptr;
  std::lock_guard lock(mutex_);
  if (!queue_ || !presentation_) return MF_E_SHUTDOWN;
  // The caller gets a clone, so its stream selections and media type reach this source only when
  // it passes the descriptor to Start.
  return presentation_->Clone(descriptor);
}

namespace {

// Queues an event whose value is the current system time in 100 ns units. A VT_I8 value owns no
// memory, so it needs no PropVariantClear.
HRESULT QueueTimeEvent(IMFMediaEventQueue* queue, MediaEventType type) {
  PROPVARIANT now;
  PropVariantInit(&now);
  now.vt = VT_I8;
  now.hVal = MFGetSystemTime();
  return queue->QueueEventParamVar(type, kGuidNull, S_OK, &now);
}

}  // namespace

HRESULT MediaSource::Start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                           const PROPVARIANT* start_position) {
  if (descriptor == nullptr || start_position == nullptr) return E_POINTER;
  // Only the default time format is accepted, given as null or as the null GUID. The start
  // position must be non-null, but its value is not read.
  if (time_format != nullptr && !(*time_format == kGuidNull)) return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  if (!queue_ || !presentation_ || !stream_) return MF_E_SHUTDOWN;
  const HRESULT hr = StartLocked(descriptor);
  if (Failed(hr)) return hr;
  return QueueTimeEvent(queue_.Get(), MESourceStarted);
}

// Brings the stream in line with the caller's selection; mutex_ must be held. Selected and stopped
// starts it, deselected and not stopped stops it, and other combinations change nothing. Start
// still queues MESourceStarted in that last case.
HRESULT MediaSource::StartLocked(IMFPresentationDescriptor* descriptor) {
  DWORD count = 0;
  HRESULT hr = descriptor->GetStreamDescriptorCount(&count);
  if (Failed(hr)) return hr;
  if (count != 1) return E_INVALIDARG;
  BOOL selected = 0;
  ComPtr<IMFStreamDescriptor> stream_descriptor;
  hr = descriptor->GetStreamDescriptorByIndex(0, &selected, stream_descriptor.Put());
  if (Failed(hr)) return hr;
  MF_STREAM_STATE state = MF_STREAM_STATE_STOPPED;
  hr = stream_->GetStreamState(&state);
  if (Failed(hr)) return hr;

  if (selected != 0 && state == MF_STREAM_STATE_STOPPED) {
    hr = presentation_->SelectStream(0);
    if (Failed(hr)) return hr;
    // Announces the stream before it starts, so MENewStream precedes the MESourceStarted that
    // Start queues afterwards.
    hr = queue_->QueueEventParamUnk(MENewStream, kGuidNull, S_OK, static_cast<IMFMediaStream2*>(stream_.Get()));
    if (Failed(hr)) return hr;
    // The media type comes from the caller's descriptor, not from presentation_, as that is where
    // the caller made its choice.
    ComPtr<IMFMediaTypeHandler> handler;
    ComPtr<IMFMediaType> type;
    hr = stream_descriptor->GetMediaTypeHandler(handler.Put());
    if (Succeeded(hr)) hr = handler->GetCurrentMediaType(type.Put());
    if (Failed(hr)) return hr;
    return stream_->Start(type.Get());
  }
  if (selected == 0 && state != MF_STREAM_STATE_STOPPED) {
    hr = stream_->Stop();
    if (Failed(hr)) return hr;
    return presentation_->DeselectStream(0);
  }
  return S_OK;
}

HRESULT MediaSource::Stop() {
  std::lock_guard lock(mutex_);
  if (!queue_ || !presentation_ || !stream_) return MF_E_SHUTDOWN;
  HRESULT hr = stream_->Stop();
  if (Failed(hr)) return hr;
  hr = presentation_->DeselectStream(0);
  if (Failed(hr)) return hr;
  return QueueTimeEvent(queue_.Get(), MESourceStopped);
}

// A live source cannot pause, so the state is left untouched.
HRESULT MediaSource::Pause() { return MF_E_INVALID_STATE_TRANSITION; }

HRESULT MediaSource::Shutdown() {
  ComPtr<MediaStream> stream;  // released after the lock
  std::lock_guard lock(mutex_);
  if (!queue_) return MF_E_SHUTDOWN;
  // Wakes threads blocked in GetEvent with MF_E_SHUTDOWN; they hold their own reference, so the
  // reset that follows does not free the queue under them.
  queue_->Shutdown();
  queue_.Reset();
  stream = std::move(stream_);
  if (stream) stream->Shutdown();
  presentation_.Reset();
  attributes_.Reset();
  return S_OK;
}

HRESULT MediaSource::GetSourceAttributes(IMFAttributes** attributes) {
  if (attributes == nullptr) return E_POINTER;
  *attributes = nullptr;
  std::lock_guard lock(mutex_);
  if (!queue_ || !attributes_) return MF_E_SHUTDOWN;
  // Hands out the store itself rather than a copy, so changes by the caller are seen by this
  // source.
  attributes_.CopyTo(attributes);
  return S_OK;
}

HRESULT MediaSource::GetStreamAttributes(DWORD stream_identifier, IMFAttributes** attributes) {
  if (attributes == nullptr) return E_POINTER;
  *attributes = nullptr;
  std::lock_guard lock(mutex_);
  // Stream 0 is the only one. After Shutdown this reports an invalid stream number, not
  // MF_E_SHUTDOWN, and the allocator methods do the same.
  if (stream_identifier != 0 || !stream_) return MF_E_INVALIDSTREAMNUMBER;
  ComPtr<IMFAttributes> store = stream_->Attributes();
  if (!store) return MF_E_INVALIDSTREAMNUMBER;
  *attributes = store.Detach();
  return S_OK;
}

HRESULT MediaSource::SetD3DManager(IUnknown* manager) {
  if (manager == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (!stream_) return MF_E_SHUTDOWN;
  return stream_->SetD3DManager(manager);
}

HRESULT MediaSource::GetService(REFGUID service, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  return MF_E_UNSUPPORTED_SERVICE;
}

HRESULT MediaSource::KsProperty(KSIDENTIFIER*, ULONG, void*, ULONG, ULONG* bytes_returned) {
  return RefuseKernelStreaming(bytes_returned);
}
HRESULT MediaSource::KsMethod(KSIDENTIFIER*, ULONG, void*, ULONG, ULONG* bytes_returned) {
  return RefuseKernelStreaming(bytes_returned);
}
HRESULT MediaSource::KsEvent(KSIDENTIFIER*, ULONG, void*, ULONG, ULONG* bytes_returned) {
  return RefuseKernelStreaming(bytes_returned);
}

HRESULT MediaSource::SetDefaultAllocator(DWORD output_stream, IUnknown* allocator) {
  if (allocator == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (output_stream != 0 || !stream_) return MF_E_INVALIDSTREAMNUMBER;
  return stream_->SetAllocator(allocator);
}

HRESULT MediaSource::GetAllocatorUsage(DWORD output_stream, DWORD* input_stream,
                                       MFSampleAllocatorUsage* usage) {
  if (input_stream == nullptr || usage == nullptr) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (output_stream != 0 || !stream_) return MF_E_INVALIDSTREAMNUMBER;
  *input_stream = 0;
  *usage = MFSampleAllocatorUsage_UsesProvidedAllocator;
  return S_OK;
}

HRESULT MediaSource::Initialize(IMFAttributes* activator_attributes) {
  std::lock_guard lock(mutex_);
  const HRESULT hr = InitializeLocked(activator_attributes);
  // The stream holds a reference to this source; a half-made source must not keep that cycle.
  // The caller still holds its own reference, so this is never the last one.
  if (Failed(hr) && stream_) {
    stream_->Shutdown();
    stream_.Reset();
  }
  return hr;
}

// Runs with mutex_ held. Probing comes first, so a missing shared texture fails before anything is
// built.
HRESULT MediaSource::InitializeLocked(IMFAttributes* activator_attributes) {
  SharedFrameFormat format;
  HRESULT hr = ProbeSharedFrameFormat(&format);
  if (Failed(hr)) return hr;
  hr = MFCreateAttributes(attributes_.Put(), 4);
  if (Failed(hr)) return hr;
  if (activator_attributes != nullptr) {
    // Copied before the profile collection is set below, so this source's own collection wins over
    // one the activator stored under the same key.
    hr = activator_attributes->CopyAllItems(attributes_.Get());
    if (Failed(hr)) return hr;
  }

  ComPtr<IMFSensorProfileCollection> profiles;
  ComPtr<IMFSensorProfile> profile;
  // Each step runs only if the one before succeeded, and the first failure is returned. The filter
  // admits stream 0 at any resolution and subtype, up to 30/1 frames per second.
  hr = MFCreateSensorProfileCollection(profiles.Put());
  if (Succeeded(hr)) hr = MFCreateSensorProfile(KSCAMERAPROFILE_Legacy, 0, nullptr, profile.Put());
  if (Succeeded(hr)) hr = profile->AddProfileFilter(0, u"((RES==;FRT<=30,1;SUT==))");
  if (Succeeded(hr)) hr = profiles->AddProfile(profile.Get());
  if (Succeeded(hr)) hr = attributes_->SetUnknown(MF_DEVICEMFT_SENSORPROFILE_COLLECTION, profiles.Get());
  if (Failed(hr)) return hr;

  // On a repeated call the old stream is shut down before it is replaced, as its reference to this
  // source would otherwise remain.
  if (stream_) stream_->Shutdown();
  stream_ = ComPtr<MediaStream>::Attach(new (std::nothrow) MediaStream());
  if (!stream_) return E_OUTOFMEMORY;
  // stream_ is already set here, so if this or a later step fails, Initialize can find the stream
  // and shut it down.
  hr = stream_->Initialize(this, 0, format);
  if (Failed(hr)) return hr;
  ComPtr<IMFStreamDescriptor> stream_descriptor;
  hr = stream_->GetStreamDescriptor(stream_descriptor.Put());
  if (Failed(hr)) return hr;
  IMFStreamDescriptor* descriptors[] = {stream_descriptor.Get()};
  hr = MFCreatePresentationDescriptor(1, descriptors, presentation_.Put());
  if (Failed(hr)) return hr;
  // Created last, so on a new source queue_ becomes non-null only once everything else is in
  // place.
  return MFCreateEventQueue(queue_.Put());
}

}  // namespace quarnelo::virtual_camera::source
