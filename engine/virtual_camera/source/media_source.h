// The camera media source (one live BGRA video stream of the engine's shared frame texture, at 30
// frames per second), its stream, and the reader side of the frame channel.
//
// Lock order: activator, then source, then stream; the stream never calls back into the source.
// GetEvent waits outside every lock. RequestSample holds the stream's lock for up to the 100 ms
// wait on the keyed mutex. No method lets an exception out; out pointers are cleared first.
#pragma once

#include <mutex>

#include "virtual_camera/source/graphics.h"
#include "virtual_camera/source/module.h"
#include "virtual_camera/source/source_interfaces.h"

namespace quarnelo::virtual_camera::source {

struct SharedFrameFormat {
  UINT32 width = 0;
  UINT32 height = 0;
  UINT32 frames_per_second = 30;
};

// Opens the engine's frame texture on `device`, under the name the engine published
// (camera_record.h). E_POINTER for a null argument; otherwise the out pointer is cleared and the
// failure of the name's lookup or the open's HRESULT returned (E_NOINTERFACE when the device
// cannot open shared resources by name).
HRESULT OpenSharedFrameTexture(ID3D11Device* device, ID3D11Texture2D** texture);

// Finds the first adapter on which the frame texture opens and reads its size: {w, h, 30}.
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when no adapter opens it; MF_E_INVALIDMEDIATYPE when the
// first that does holds a texture that is not BGRA or of zero size.
HRESULT ProbeSharedFrameFormat(SharedFrameFormat* format);

// The reader side: the camera service's device and the engine's texture opened on it.
// REQUIRES: every call with the owning stream's lock held.
class SharedFrameReader {
 public:
  ~SharedFrameReader() { Reset(); }
  HRESULT Attach(IUnknown* device_manager);
  void Reset();
  HRESULT CopyInto(IMFSample* sample);

 private:
  ComPtr<IMFDXGIDeviceManager> manager_;
  HANDLE device_handle_ = nullptr;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11Texture2D> texture_;
  ComPtr<IDXGIKeyedMutex> keyed_mutex_;
};

class MediaSource;

class MediaStream final : public IMFMediaStream2, public IKsControl {
 public:
  MediaStream() = default;

  HRESULT QueryInterface(REFIID iid, void** object) override;
  QUARNELO_COM_REFCOUNTED

  // IMFMediaEventGenerator
  HRESULT GetEvent(DWORD flags, IMFMediaEvent** event) override;
  HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
  HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
  HRESULT QueueEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                     const PROPVARIANT* value) override;
  // IMFMediaStream, IMFMediaStream2
  HRESULT GetMediaSource(IMFMediaSource** source) override;
  HRESULT GetStreamDescriptor(IMFStreamDescriptor** descriptor) override;
  HRESULT RequestSample(IUnknown* token) override;
  HRESULT SetStreamState(MF_STREAM_STATE state) override;
  HRESULT GetStreamState(MF_STREAM_STATE* state) override;
  // IKsControl
  HRESULT KsProperty(KSIDENTIFIER*, ULONG, void*, ULONG, ULONG* bytes_returned) override;
  HRESULT KsMethod(KSIDENTIFIER*, ULONG, void*, ULONG, ULONG* bytes_returned) override;
  HRESULT KsEvent(KSIDENTIFIER*, ULONG, void*, ULONG, ULONG* bytes_returned) override;

  // Called by the source with its lock held.
  HRESULT Initialize(MediaSource* source, DWORD stream_identifier, const SharedFrameFormat& format);
  HRESULT Start(IMFMediaType* type);
  HRESULT Stop();
  void Shutdown();
  HRESULT SetAllocator(IUnknown* allocator);
  HRESULT SetD3DManager(IUnknown* manager);
  // The stream's attribute store (a new reference), or null after shutdown.
  ComPtr<IMFAttributes> Attributes();

 private:
  ~MediaStream() = default;
  ComPtr<IMFMediaEventQueue> Queue();

  RefCount refs_;
  ModuleLock module_lock_;
  std::mutex mutex_;
  ComPtr<IMFAttributes> attributes_;                 // guarded by mutex_
  ComPtr<IMFMediaEventQueue> queue_;                 // guarded by mutex_
  ComPtr<IMFStreamDescriptor> descriptor_;           // guarded by mutex_
  ComPtr<IMFMediaSourceEx> source_;                  // guarded by mutex_
  ComPtr<IMFVideoSampleAllocatorEx> allocator_;      // guarded by mutex_
  SharedFrameReader reader_;                         // guarded by mutex_
  MF_STREAM_STATE state_ = MF_STREAM_STATE_STOPPED;  // guarded by mutex_
  GUID subtype_ = kGuidNull;                         // guarded by mutex_
  UINT32 frames_per_second_ = 30;                    // guarded by mutex_
};

class MediaSource final : public IMFMediaSourceEx,
                          public IMFGetService,
                          public IKsControl,
                          public IMFSampleAllocatorControl {
 public:
  MediaSource() = default;

  HRESULT QueryInterface(REFIID iid, void** object) override;
  QUARNELO_COM_REFCOUNTED

  // IMFMediaEventGenerator
  HRESULT GetEvent(DWORD flags, IMFMediaEvent** event) override;
  HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
  HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
  HRESULT QueueEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                     const PROPVARIANT* value) override;
  // IMFMediaSource, IMFMediaSourceEx
  HRESULT GetCharacteristics(DWORD* characteristics) override;
  HRESULT CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) override;
  HRESULT Start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                const PROPVARIANT* start_position) override;
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Shutdown() override;
  HRESULT GetSourceAttributes(IMFAttributes** attributes) override;
  HRESULT GetStreamAttributes(DWORD stream_identifier, IMFAttributes** attributes) override;
  HRESULT SetD3DManager(IUnknown* manager) override;
  // IMFGetService
  HRESULT GetService(REFGUID service, REFIID iid, void** object) override;
  // IKsControl
  HRESULT KsProperty(KSIDENTIFIER*, ULONG, void*, ULONG, ULONG* bytes_returned) override;
  HRESULT KsMethod(KSIDENTIFIER*, ULONG, void*, ULONG, ULONG* bytes_returned) override;
  HRESULT KsEvent(KSIDENTIFIER*, ULONG, void*, ULONG, ULONG* bytes_returned) override;
  // IMFSampleAllocatorControl
  HRESULT SetDefaultAllocator(DWORD output_stream, IUnknown* allocator) override;
  HRESULT GetAllocatorUsage(DWORD output_stream, DWORD* input_stream,
                            MFSampleAllocatorUsage* usage) override;

  // Called once by the activator before the source is handed out.
  HRESULT Initialize(IMFAttributes* activator_attributes);

 private:
  ~MediaSource() = default;
  ComPtr<IMFMediaEventQueue> Queue();
  HRESULT InitializeLocked(IMFAttributes* activator_attributes);
  HRESULT StartLocked(IMFPresentationDescriptor* descriptor);

  RefCount refs_;
  ModuleLock module_lock_;
  std::mutex mutex_;
  ComPtr<IMFAttributes> attributes_;                 // guarded by mutex_
  ComPtr<IMFMediaEventQueue> queue_;                 // guarded by mutex_
  ComPtr<IMFPresentationDescriptor> presentation_;   // guarded by mutex_
  ComPtr<MediaStream> stream_;                       // guarded by mutex_
};

// KsProperty, KsMethod and KsEvent of the source and the stream.
HRESULT RefuseKernelStreaming(ULONG* bytes_returned);

// The activation object's factory (ClassFactory::CreateInstance).
HRESULT CreateActivator(REFIID iid, void** object);

}  // namespace quarnelo::virtual_camera::source
