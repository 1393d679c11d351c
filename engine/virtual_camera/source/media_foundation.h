// The media-framework interfaces and helpers the camera media source speaks, in the binary form of
// com.h, with this library's own implementations of the platform's objects: attribute stores,
// property values, event queues with their asynchronous callbacks, media types, stream and
// presentation descriptors, media type handlers, sensor profiles, samples and texture buffers, a
// sample allocator and a device manager.
//
// Attribute stores hold the seven value types (UINT32, UINT64, double, GUID, string, blob,
// object). A missing key gives MF_E_ATTRIBUTENOTFOUND, a value of another type MF_E_INVALIDTYPE,
// a buffer too small E_NOT_SUFFICIENT_BUFFER; null out pointers give E_POINTER. Strings and
// blobs handed out by GetAllocated* are the caller's to free with CoTaskMemFree.
//
// Event queues: GetEvent waits (MF_EVENT_FLAG_NO_WAIT: MF_E_NO_EVENTS_AVAILABLE when empty) and a
// Shutdown wakes every waiter with MF_E_SHUTDOWN. BeginGetEvent callbacks run on the library's one
// work-queue thread, outside every lock; a callback may call BeginGetEvent again to re-arm. Only
// one waiter (blocking or asynchronous) at a time: MF_E_MULTIPLE_SUBSCRIBERS otherwise.
//
// Thread-safety: every object is free-threaded; attribute stores and queues lock internally.
#pragma once

#include <cstdint>

#include "virtual_camera/source/com.h"

namespace quarnelo::virtual_camera::source {

// Media framework HRESULTs.
inline constexpr HRESULT MF_E_INVALIDREQUEST = MakeHresult(0xC00D36B2);
inline constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = MakeHresult(0xC00D36B3);
inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = MakeHresult(0xC00D36B4);
inline constexpr HRESULT MF_E_NOT_INITIALIZED = MakeHresult(0xC00D36B6);
inline constexpr HRESULT MF_E_UNSUPPORTED_SERVICE = MakeHresult(0xC00D36BA);
inline constexpr HRESULT MF_E_INVALIDTYPE = MakeHresult(0xC00D36BD);
inline constexpr HRESULT MF_E_INVALIDINDEX = MakeHresult(0xC00D36BF);
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = MakeHresult(0xC00D36E6);
inline constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = MakeHresult(0xC00D3E80);
inline constexpr HRESULT MF_E_MULTIPLE_SUBSCRIBERS = MakeHresult(0xC00D3E81);
inline constexpr HRESULT MF_E_INVALID_STATE_TRANSITION = MakeHresult(0xC00D3E82);
inline constexpr HRESULT MF_E_SHUTDOWN = MakeHresult(0xC00D3E85);
inline constexpr HRESULT MF_E_SAMPLEALLOCATOR_EMPTY = MakeHresult(0xC00D4A3E);

// Property value types.
using VARTYPE = std::uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_LPWSTR = 31;
inline constexpr VARTYPE VT_CLSID = 72;
inline constexpr VARTYPE VT_VECTOR = 0x1000;

struct PROPVARIANT {
  VARTYPE vt;
  std::uint16_t reserved1;
  std::uint16_t reserved2;
  std::uint16_t reserved3;
  union {
    std::int64_t hVal;
    std::uint64_t uhVal;
    std::uint32_t ulVal;
    double dblVal;
    GUID* puuid;
    WCHAR* pwszVal;
    IUnknown* punkVal;
    struct {
      std::uint32_t cElems;
      std::uint8_t* pElems;
    } caub;
  };
};
static_assert(sizeof(PROPVARIANT) == 24);

void PropVariantInit(PROPVARIANT* value);
// Frees what the value owns (string, GUID, blob, object reference) and empties it.
HRESULT PropVariantClear(PROPVARIANT* value);
// A deep copy (new string, GUID and blob memory, a new object reference). E_OUTOFMEMORY, or
// MF_E_INVALIDTYPE for a type outside the seven attribute types, VT_I8 and VT_EMPTY.
HRESULT PropVariantCopy(PROPVARIANT* destination, const PROPVARIANT* source);

enum MF_ATTRIBUTE_TYPE : std::uint32_t {
  MF_ATTRIBUTE_UINT32 = VT_UI4,
  MF_ATTRIBUTE_UINT64 = VT_UI8,
  MF_ATTRIBUTE_DOUBLE = VT_R8,
  MF_ATTRIBUTE_GUID = VT_CLSID,
  MF_ATTRIBUTE_STRING = VT_LPWSTR,
  MF_ATTRIBUTE_BLOB = VT_VECTOR | VT_UI1,
  MF_ATTRIBUTE_IUNKNOWN = VT_UNKNOWN,
};

enum MF_ATTRIBUTES_MATCH_TYPE : std::uint32_t {
  MF_ATTRIBUTES_MATCH_OUR_ITEMS = 0,
  MF_ATTRIBUTES_MATCH_THEIR_ITEMS = 1,
  MF_ATTRIBUTES_MATCH_ALL_ITEMS = 2,
  MF_ATTRIBUTES_MATCH_INTERSECTION = 3,
  MF_ATTRIBUTES_MATCH_SMALLER = 4,
};

class IMFAttributes : public IUnknown {
 public:
  virtual HRESULT GetItem(REFGUID key, PROPVARIANT* value) = 0;
  virtual HRESULT GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) = 0;
  virtual HRESULT CompareItem(REFGUID key, const PROPVARIANT& value, BOOL* result) = 0;
  virtual HRESULT Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, BOOL* result) = 0;
  virtual HRESULT GetUINT32(REFGUID key, UINT32* value) = 0;
  virtual HRESULT GetUINT64(REFGUID key, UINT64* value) = 0;
  virtual HRESULT GetDouble(REFGUID key, double* value) = 0;
  virtual HRESULT GetGUID(REFGUID key, GUID* value) = 0;
  virtual HRESULT GetStringLength(REFGUID key, UINT32* length) = 0;
  virtual HRESULT GetString(REFGUID key, WCHAR* buffer, UINT32 buffer_chars, UINT32* length) = 0;
  virtual HRESULT GetAllocatedString(REFGUID key, WCHAR** value, UINT32* length) = 0;
  virtual HRESULT GetBlobSize(REFGUID key, UINT32* size) = 0;
  virtual HRESULT GetBlob(REFGUID key, std::uint8_t* buffer, UINT32 buffer_size, UINT32* size) = 0;
  virtual HRESULT GetAllocatedBlob(REFGUID key, std::uint8_t** value, UINT32* size) = 0;
  virtual HRESULT GetUnknown(REFGUID key, REFIID iid, void** object) = 0;
  virtual HRESULT SetItem(REFGUID key, const PROPVARIANT& value) = 0;
  virtual HRESULT DeleteItem(REFGUID key) = 0;
  virtual HRESULT DeleteAllItems() = 0;
  virtual HRESULT SetUINT32(REFGUID key, UINT32 value) = 0;
  virtual HRESULT SetUINT64(REFGUID key, UINT64 value) = 0;
  virtual HRESULT SetDouble(REFGUID key, double value) = 0;
  virtual HRESULT SetGUID(REFGUID key, REFGUID value) = 0;
  virtual HRESULT SetString(REFGUID key, const WCHAR* value) = 0;
  virtual HRESULT SetBlob(REFGUID key, const std::uint8_t* buffer, UINT32 size) = 0;
  virtual HRESULT SetUnknown(REFGUID key, IUnknown* object) = 0;
  virtual HRESULT LockStore() = 0;
  virtual HRESULT UnlockStore() = 0;
  virtual HRESULT GetCount(UINT32* count) = 0;
  virtual HRESULT GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) = 0;
  virtual HRESULT CopyAllItems(IMFAttributes* destination) = 0;
};

using MediaEventType = DWORD;
inline constexpr MediaEventType MESourceStarted = 201;
inline constexpr MediaEventType MEStreamStarted = 202;
inline constexpr MediaEventType MENewStream = 205;
inline constexpr MediaEventType MESourceStopped = 207;
inline constexpr MediaEventType MEStreamStopped = 208;
inline constexpr MediaEventType MEMediaSample = 213;
inline constexpr DWORD MF_EVENT_FLAG_NO_WAIT = 1;

class IMFMediaEvent : public IMFAttributes {
 public:
  virtual HRESULT GetType(MediaEventType* type) = 0;
  virtual HRESULT GetExtendedType(GUID* type) = 0;
  virtual HRESULT GetStatus(HRESULT* status) = 0;
  virtual HRESULT GetValue(PROPVARIANT* value) = 0;
};

class IMFAsyncResult : public IUnknown {
 public:
  virtual HRESULT GetState(IUnknown** state) = 0;
  virtual HRESULT GetStatus() = 0;
  virtual HRESULT SetStatus(HRESULT status) = 0;
  virtual HRESULT GetObject(IUnknown** object) = 0;
  virtual IUnknown* GetStateNoAddRef() = 0;
};

class IMFAsyncCallback : public IUnknown {
 public:
  virtual HRESULT GetParameters(DWORD* flags, DWORD* queue) = 0;
  virtual HRESULT Invoke(IMFAsyncResult* result) = 0;
};

class IMFMediaEventGenerator : public IUnknown {
 public:
  virtual HRESULT GetEvent(DWORD flags, IMFMediaEvent** event) = 0;
  virtual HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) = 0;
  virtual HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) = 0;
  virtual HRESULT QueueEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                             const PROPVARIANT* value) = 0;
};

class IMFMediaEventQueue : public IUnknown {
 public:
  virtual HRESULT GetEvent(DWORD flags, IMFMediaEvent** event) = 0;
  virtual HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) = 0;
  virtual HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) = 0;
  virtual HRESULT QueueEvent(IMFMediaEvent* event) = 0;
  virtual HRESULT QueueEventParamVar(MediaEventType type, REFGUID extended_type, HRESULT status,
                                     const PROPVARIANT* value) = 0;
  virtual HRESULT QueueEventParamUnk(MediaEventType type, REFGUID extended_type, HRESULT status,
                                     IUnknown* object) = 0;
  virtual HRESULT Shutdown() = 0;
};

class IMFMediaType : public IMFAttributes {
 public:
  virtual HRESULT GetMajorType(GUID* major) = 0;
  virtual HRESULT IsCompressedFormat(BOOL* compressed) = 0;
  virtual HRESULT IsEqual(IMFMediaType* other, DWORD* flags) = 0;
};

class IMFMediaTypeHandler : public IUnknown {
 public:
  virtual HRESULT IsMediaTypeSupported(IMFMediaType* type, IMFMediaType** closest) = 0;
  virtual HRESULT GetMediaTypeCount(DWORD* count) = 0;
  virtual HRESULT GetMediaTypeByIndex(DWORD index, IMFMediaType** type) = 0;
  virtual HRESULT SetCurrentMediaType(IMFMediaType* type) = 0;
  virtual HRESULT GetCurrentMediaType(IMFMediaType** type) = 0;
  virtual HRESULT GetMajorType(GUID* major) = 0;
};

class IMFStreamDescriptor : public IMFAttributes {
 public:
  virtual HRESULT GetStreamIdentifier(DWORD* identifier) = 0;
  virtual HRESULT GetMediaTypeHandler(IMFMediaTypeHandler** handler) = 0;
};

class IMFPresentationDescriptor : public IMFAttributes {
 public:
  virtual HRESULT GetStreamDescriptorCount(DWORD* count) = 0;
  virtual HRESULT GetStreamDescriptorByIndex(DWORD index, BOOL* selected,
                                             IMFStreamDescriptor** descriptor) = 0;
  virtual HRESULT SelectStream(DWORD index) = 0;
  virtual HRESULT DeselectStream(DWORD index) = 0;
  virtual HRESULT Clone(IMFPresentationDescriptor** copy) = 0;
};

struct SENSORPROFILEID {
  GUID type;
  UINT32 index;
  UINT32 unused;
};

class IMFSensorProfile : public IUnknown {
 public:
  virtual HRESULT GetProfileId(SENSORPROFILEID* id) = 0;
  virtual HRESULT AddProfileFilter(UINT32 stream_id, const WCHAR* filter) = 0;
  virtual HRESULT IsMediaTypeSupported(UINT32 stream_id, IMFMediaType* type, BOOL* supported) = 0;
  virtual HRESULT AddBlockedControl(const WCHAR* control) = 0;
};

class IMFSensorProfileCollection : public IUnknown {
 public:
  virtual DWORD GetProfileCount() = 0;
  virtual HRESULT GetProfile(DWORD index, IMFSensorProfile** profile) = 0;
  virtual HRESULT AddProfile(IMFSensorProfile* profile) = 0;
  virtual HRESULT FindProfile(const SENSORPROFILEID* id, IMFSensorProfile** profile) = 0;
  virtual void RemoveProfileByIndex(DWORD index) = 0;
  virtual void RemoveProfile(const SENSORPROFILEID* id) = 0;
};

class IMFMediaBuffer : public IUnknown {
 public:
  virtual HRESULT Lock(std::uint8_t** data, DWORD* max_length, DWORD* current_length) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(DWORD* length) = 0;
  virtual HRESULT SetCurrentLength(DWORD length) = 0;
  virtual HRESULT GetMaxLength(DWORD* length) = 0;
};

class IMFDXGIBuffer : public IUnknown {
 public:
  virtual HRESULT GetResource(REFIID iid, void** object) = 0;
  virtual HRESULT GetSubresourceIndex(UINT32* index) = 0;
};

class IMFSample : public IMFAttributes {
 public:
  virtual HRESULT GetSampleTime(LONGLONG* time) = 0;
  virtual HRESULT SetSampleTime(LONGLONG time) = 0;
  virtual HRESULT GetSampleDuration(LONGLONG* duration) = 0;
  virtual HRESULT SetSampleDuration(LONGLONG duration) = 0;
  virtual HRESULT GetBufferCount(DWORD* count) = 0;
  virtual HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) = 0;
  virtual HRESULT AddBuffer(IMFMediaBuffer* buffer) = 0;
  virtual HRESULT RemoveAllBuffers() = 0;
};

// Device handles of a device manager.
using HANDLE = void*;

class IMFDXGIDeviceManager : public IUnknown {
 public:
  virtual HRESULT CloseDeviceHandle(HANDLE device) = 0;
  virtual HRESULT GetVideoService(HANDLE device, REFIID iid, void** service) = 0;
  virtual HRESULT LockDevice(HANDLE device, REFIID iid, void** service, BOOL block) = 0;
  virtual HRESULT OpenDeviceHandle(HANDLE* device) = 0;
  virtual HRESULT ResetDevice(IUnknown* device, UINT32 token) = 0;
  virtual HRESULT TestDevice(HANDLE device) = 0;
  virtual HRESULT UnlockDevice(HANDLE device, BOOL save_state) = 0;
};

class IMFVideoSampleAllocator : public IUnknown {
 public:
  virtual HRESULT SetDirectXManager(IUnknown* manager) = 0;
  virtual HRESULT UninitializeSampleAllocator() = 0;
  virtual HRESULT InitializeSampleAllocator(DWORD requested_frames, IMFMediaType* type) = 0;
  virtual HRESULT AllocateSample(IMFSample** sample) = 0;
};

class IMFVideoSampleAllocatorEx : public IMFVideoSampleAllocator {
 public:
  virtual HRESULT InitializeSampleAllocatorEx(DWORD initial_samples, DWORD maximum_samples,
                                              IMFAttributes* attributes, IMFMediaType* type) = 0;
};

// Identifiers of these interfaces.
inline constexpr IID IID_IMFAttributes{0x2CD2D921, 0xC447, 0x44A7, {0xA1, 0x3C, 0x4A, 0xDA, 0xBF, 0xC2, 0x47, 0xE3}};
inline constexpr IID IID_IMFMediaEvent{0xDF598932, 0xF10C, 0x4E39, {0xBB, 0xA2, 0xC3, 0x08, 0xF1, 0x01, 0xDA, 0xA3}};
inline constexpr IID IID_IMFAsyncResult{0xAC6B7889, 0x0740, 0x4D51, {0x86, 0x19, 0x90, 0x59, 0x94, 0xA5, 0x5C, 0xC6}};
inline constexpr IID IID_IMFAsyncCallback{0xA27003CF, 0x2354, 0x4F2A, {0x8D, 0x6A, 0xAB, 0x7C, 0xFF, 0x15, 0x43, 0x7E}};
inline constexpr IID IID_IMFMediaEventGenerator{0x2CD0BD52, 0xBCD5, 0x4B89, {0xB6, 0x2C, 0xEA, 0xDC, 0x0C, 0x03, 0x1E, 0x7D}};
inline constexpr IID IID_IMFMediaEventQueue{0x36F846FC, 0x2256, 0x48B6, {0xB5, 0x8E, 0xE2, 0xB6, 0x38, 0x31, 0x65, 0x81}};
inline constexpr IID IID_IMFMediaType{0x44AE0FA8, 0xEA31, 0x4109, {0x8D, 0x2E, 0x4C, 0xAE, 0x49, 0x97, 0xC5, 0x55}};
inline constexpr IID IID_IMFMediaTypeHandler{0xE93DCF6C, 0x4B07, 0x4E1E, {0x81, 0x23, 0xAA, 0x16, 0xED, 0x6E, 0xAD, 0xF5}};
inline constexpr IID IID_IMFStreamDescriptor{0x56C03D9C, 0x9DBB, 0x45F5, {0xAB, 0x4B, 0xD8, 0x0F, 0x47, 0xC0, 0x59, 0x38}};
inline constexpr IID IID_IMFPresentationDescriptor{0x03CB2711, 0x24D7, 0x4DB6, {0xA1, 0x7F, 0xF3, 0xA7, 0xA4, 0x79, 0xA5, 0x36}};
inline constexpr IID IID_IMFSensorProfile{0x22F765D1, 0x8DAB, 0x4107, {0x84, 0x6D, 0x56, 0xBA, 0xF7, 0x22, 0x15, 0xE7}};
inline constexpr IID IID_IMFSensorProfileCollection{0xC95EA55B, 0x0187, 0x48BE, {0x93, 0x53, 0x8D, 0x25, 0x07, 0x66, 0x23, 0x51}};
inline constexpr IID IID_IMFMediaBuffer{0x045FA593, 0x8799, 0x42B8, {0xBC, 0x8D, 0x89, 0x68, 0xC6, 0x45, 0x35, 0x07}};
inline constexpr IID IID_IMFDXGIBuffer{0xE7174CFA, 0x1C9E, 0x48B1, {0x88, 0x66, 0x62, 0x62, 0x26, 0xBF, 0xC2, 0x58}};
inline constexpr IID IID_IMFSample{0xC40A00F2, 0xB93A, 0x4D80, {0xAE, 0x8C, 0x5A, 0x1C, 0x63, 0x4F, 0x58, 0xE4}};
inline constexpr IID IID_IMFDXGIDeviceManager{0xEB533D5D, 0x2DB6, 0x40F8, {0x97, 0xA9, 0x49, 0x46, 0x92, 0x01, 0x4F, 0x07}};
inline constexpr IID IID_IMFVideoSampleAllocator{0x86CBC910, 0xE533, 0x4751, {0x8E, 0x3B, 0xF1, 0x9B, 0x5B, 0x80, 0x6A, 0x03}};
inline constexpr IID IID_IMFVideoSampleAllocatorEx{0x545B3A48, 0x3283, 0x4F62, {0x86, 0x6F, 0xA6, 0x2D, 0x8F, 0x59, 0x8F, 0x9F}};

// Attribute keys and values.
inline constexpr GUID MF_MT_MAJOR_TYPE{0x48EBA18E, 0xF8C9, 0x4687, {0xBF, 0x11, 0x0A, 0x74, 0xC9, 0xF9, 0x6A, 0x8F}};
inline constexpr GUID MF_MT_SUBTYPE{0xF7E34C9A, 0x42E8, 0x4714, {0xB7, 0x4B, 0xCB, 0x29, 0xD7, 0x2C, 0x35, 0xE5}};
inline constexpr GUID MF_MT_FRAME_SIZE{0x1652C33D, 0xD6B2, 0x4012, {0xB8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xA3, 0x7D}};
inline constexpr GUID MF_MT_DEFAULT_STRIDE{0x644B4E48, 0x1E02, 0x4516, {0xB0, 0xEB, 0xC0, 0x1C, 0xA9, 0xD4, 0x9A, 0xC6}};
inline constexpr GUID MF_MT_INTERLACE_MODE{0xE2724BB8, 0xE676, 0x4806, {0xB4, 0xB2, 0xA8, 0xD6, 0xEF, 0xB4, 0x4C, 0xCD}};
inline constexpr GUID MF_MT_ALL_SAMPLES_INDEPENDENT{0xC9173739, 0x5E56, 0x461C, {0xB7, 0x13, 0x46, 0xFB, 0x99, 0x5C, 0xB9, 0x5F}};
inline constexpr GUID MF_MT_FRAME_RATE{0xC459A2E8, 0x3D2C, 0x4E44, {0xB1, 0x32, 0xFE, 0xE5, 0x15, 0x6C, 0x7B, 0xB0}};
inline constexpr GUID MF_MT_PIXEL_ASPECT_RATIO{0xC6376A1E, 0x8D0A, 0x4027, {0xBE, 0x45, 0x6D, 0x9A, 0x0A, 0xD3, 0x9B, 0xB6}};
inline constexpr GUID MFMediaType_Video{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MFVideoFormat_RGB32{0x00000016, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MFVideoFormat_NV12{0x3231564E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MFSampleExtension_Token{0x8294DA66, 0xF328, 0x4805, {0xB5, 0x51, 0x00, 0xDE, 0xB4, 0xC5, 0x7A, 0x61}};

// Creators of the platform objects. Each returns S_OK and a new reference, E_POINTER for a null
// out pointer, E_OUTOFMEMORY, or the failure named.
HRESULT MFCreateAttributes(IMFAttributes** attributes, UINT32 initial_size);
HRESULT MFCreateEventQueue(IMFMediaEventQueue** queue);
HRESULT MFCreateMediaEvent(MediaEventType type, REFGUID extended_type, HRESULT status,
                           const PROPVARIANT* value, IMFMediaEvent** event);
HRESULT MFCreateMediaType(IMFMediaType** type);
// E_INVALIDARG for no types.
HRESULT MFCreateStreamDescriptor(DWORD identifier, DWORD type_count, IMFMediaType** types,
                                 IMFStreamDescriptor** descriptor);
// E_INVALIDARG for no descriptors. Every stream starts deselected.
HRESULT MFCreatePresentationDescriptor(DWORD count, IMFStreamDescriptor** descriptors,
                                       IMFPresentationDescriptor** descriptor);
HRESULT MFCreateSensorProfile(REFGUID type, UINT32 index, const WCHAR* constraints,
                              IMFSensorProfile** profile);
HRESULT MFCreateSensorProfileCollection(IMFSensorProfileCollection** collection);
HRESULT MFCreateSample(IMFSample** sample);
// A buffer over subresource `index` of a texture (any object answering the texture interface).
HRESULT MFCreateDXGISurfaceBuffer(REFIID iid, IUnknown* texture, UINT32 index, BOOL bottom_up,
                                  IMFMediaBuffer** buffer);
HRESULT MFCreateDXGIDeviceManager(UINT32* reset_token, IMFDXGIDeviceManager** manager);
// An allocator whose samples each hold one BGRA texture of the initialised type's frame size,
// made on the device of the device manager it was given.
HRESULT MFCreateVideoSampleAllocatorEx(REFIID iid, void** allocator);

// The system clock in 100 ns units (CLOCK_MONOTONIC).
LONGLONG MFGetSystemTime();

// True while the library's work-queue thread has callbacks queued or running.
bool WorkQueueBusy();
// Stops and joins the work-queue thread; callbacks still queued are dropped (their references
// released). A later BeginGetEvent starts it again.
void StopWorkQueue();

}  // namespace quarnelo::virtual_camera::source
