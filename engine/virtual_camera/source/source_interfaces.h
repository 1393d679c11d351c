// The interfaces a camera service uses to drive the camera media source (activation object,
// media source, media stream, kernel-streaming control, services, allocator control), with their
// identifiers, the attribute keys the source publishes, and the source's class identifier.
//
// Thread-safety: declarations only.
#pragma once

#include "virtual_camera/source/media_foundation.h"

namespace quarnelo::virtual_camera::source {

class IMFActivate : public IMFAttributes {
 public:
  virtual HRESULT ActivateObject(REFIID iid, void** object) = 0;
  virtual HRESULT ShutdownObject() = 0;
  virtual HRESULT DetachObject() = 0;
};

class IMFMediaSource : public IMFMediaEventGenerator {
 public:
  virtual HRESULT GetCharacteristics(DWORD* characteristics) = 0;
  virtual HRESULT CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) = 0;
  virtual HRESULT Start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                        const PROPVARIANT* start_position) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Shutdown() = 0;
};

class IMFMediaSourceEx : public IMFMediaSource {
 public:
  virtual HRESULT GetSourceAttributes(IMFAttributes** attributes) = 0;
  virtual HRESULT GetStreamAttributes(DWORD stream_identifier, IMFAttributes** attributes) = 0;
  virtual HRESULT SetD3DManager(IUnknown* manager) = 0;
};

class IMFMediaStream : public IMFMediaEventGenerator {
 public:
  virtual HRESULT GetMediaSource(IMFMediaSource** source) = 0;
  virtual HRESULT GetStreamDescriptor(IMFStreamDescriptor** descriptor) = 0;
  virtual HRESULT RequestSample(IUnknown* token) = 0;
};

enum MF_STREAM_STATE : std::uint32_t {
  MF_STREAM_STATE_STOPPED = 0,
  MF_STREAM_STATE_PAUSED = 1,
  MF_STREAM_STATE_RUNNING = 2,
};

class IMFMediaStream2 : public IMFMediaStream {
 public:
  virtual HRESULT SetStreamState(MF_STREAM_STATE state) = 0;
  virtual HRESULT GetStreamState(MF_STREAM_STATE* state) = 0;
};

struct KSIDENTIFIER {
  GUID set;
  ULONG id;
  ULONG flags;
};

class IKsControl : public IUnknown {
 public:
  virtual HRESULT KsProperty(KSIDENTIFIER* property, ULONG property_length, void* data,
                             ULONG data_length, ULONG* bytes_returned) = 0;
  virtual HRESULT KsMethod(KSIDENTIFIER* method, ULONG method_length, void* data,
                           ULONG data_length, ULONG* bytes_returned) = 0;
  virtual HRESULT KsEvent(KSIDENTIFIER* event, ULONG event_length, void* data,
                          ULONG data_length, ULONG* bytes_returned) = 0;
};

class IMFGetService : public IUnknown {
 public:
  virtual HRESULT GetService(REFGUID service, REFIID iid, void** object) = 0;
};

enum MFSampleAllocatorUsage : std::uint32_t {
  MFSampleAllocatorUsage_UsesProvidedAllocator = 0,
  MFSampleAllocatorUsage_UsesCustomAllocator = 1,
  MFSampleAllocatorUsage_DoesNotAllocate = 2,
};

class IMFSampleAllocatorControl : public IUnknown {
 public:
  virtual HRESULT SetDefaultAllocator(DWORD output_stream, IUnknown* allocator) = 0;
  virtual HRESULT GetAllocatorUsage(DWORD output_stream, DWORD* input_stream,
                                    MFSampleAllocatorUsage* usage) = 0;
};

inline constexpr DWORD MFMEDIASOURCE_IS_LIVE = 1;

inline constexpr IID IID_IMFActivate{0x7FEE9E9A, 0x4A89, 0x47A6, {0x89, 0x9C, 0xB6, 0xA5, 0x3A, 0x70, 0xFB, 0x67}};
inline constexpr IID IID_IMFMediaSource{0x279A808D, 0xAEC7, 0x40C8, {0x9C, 0x6B, 0xA6, 0xB4, 0x92, 0xC7, 0x8A, 0x66}};
inline constexpr IID IID_IMFMediaSourceEx{0x3C9B2EB9, 0x86D5, 0x4514, {0xA3, 0x94, 0xF5, 0x66, 0x64, 0xF9, 0xF0, 0xD8}};
inline constexpr IID IID_IMFMediaStream{0xD182108F, 0x4EC6, 0x443F, {0xAA, 0x42, 0xA7, 0x11, 0x06, 0xEC, 0x82, 0x5F}};
inline constexpr IID IID_IMFMediaStream2{0xC5BC37D6, 0x75C7, 0x46A1, {0xA1, 0x32, 0x81, 0xB5, 0xF7, 0x23, 0xC2, 0x0F}};
inline constexpr IID IID_IKsControl{0x28F54685, 0x06FD, 0x11D2, {0xB2, 0x7A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr IID IID_IMFGetService{0xFA993888, 0x4383, 0x415A, {0xA9, 0x30, 0xDD, 0x47, 0x2A, 0x8C, 0xF6, 0xF7}};
inline constexpr IID IID_IMFSampleAllocatorControl{0xDA62B958, 0x3A38, 0x4A97, {0xBD, 0x27, 0x14, 0x9C, 0x64, 0x0C, 0x07, 0x71}};

// The media source's class.
inline constexpr CLSID kMediaSourceClsid{0xD6A8D1C7, 0x3F76, 0x4D07, {0x9E, 0xA7, 0x12, 0xC6, 0x97, 0x9F, 0x83, 0xD1}};

// Attributes of the activation object, the source and the stream.
inline constexpr GUID MF_VIRTUALCAMERA_PROVIDE_ASSOCIATED_CAMERA_SOURCES{0xF0273718, 0x4A4D, 0x4AC5, {0xA1, 0x5D, 0x30, 0x5E, 0xB5, 0xE9, 0x06, 0x67}};
inline constexpr GUID MF_DEVICEMFT_SENSORPROFILE_COLLECTION{0x36EBDC44, 0xB12C, 0x441B, {0x89, 0xF4, 0x08, 0xB2, 0xF4, 0x1A, 0x9C, 0xFC}};
inline constexpr GUID KSCAMERAPROFILE_Legacy{0xB4894D81, 0x62B7, 0x4EEC, {0x87, 0x40, 0x80, 0x65, 0x8C, 0x4A, 0x9D, 0x3E}};
inline constexpr GUID MF_DEVICESTREAM_STREAM_CATEGORY{0x2939E7B8, 0xA62E, 0x4579, {0xB6, 0x74, 0xD4, 0x07, 0x3D, 0xFA, 0xBB, 0xBA}};
inline constexpr GUID PINNAME_VIDEO_CAPTURE{0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
inline constexpr GUID MF_DEVICESTREAM_STREAM_ID{0x11BD5120, 0xD124, 0x446B, {0x88, 0xE6, 0x17, 0x06, 0x02, 0x57, 0xFF, 0xF9}};
inline constexpr GUID MF_DEVICESTREAM_FRAMESERVER_SHARED{0x1CB378E9, 0xB279, 0x41D4, {0xAF, 0x97, 0x34, 0xA2, 0x43, 0xE6, 0x83, 0x20}};
inline constexpr GUID MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES{0x17145FD1, 0x1B2B, 0x423C, {0x80, 0x01, 0x2B, 0x68, 0x33, 0xED, 0x35, 0x88}};

// The exports of the library, as a loader looks them up.
using DllGetClassObjectFn = HRESULT (*)(const CLSID& clsid, REFIID iid, void** object);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();

}  // namespace quarnelo::virtual_camera::source
