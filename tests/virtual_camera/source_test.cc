// The media source and its stream in process, driven as the camera service drives them, with the
// test writing frames into the engine's texture.
#include "virtual_camera/source/media_source.h"

#include <signal.h>
#include <sys/wait.h>

#include <vector>

#include "camera_fixture.h"

namespace quarnelo::virtual_camera::source {
namespace {

using test::FrameWriter;

// A small frame keeps whole-image checks cheap: 64 x 36 is 2304 pixels, or 9216 bytes at 4 bytes
// each, with rows of 256 bytes.
constexpr UINT32 kWidth = 64;
constexpr UINT32 kHeight = 36;

// What the camera service brings: its device, a device manager over it, a sample allocator.
struct CameraService {
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  CameraService() {
    EXPECT_EQ(D3D11CreateDevice(nullptr, 0, device.Put(), nullptr), S_OK);
    UINT32 token = 0;
    EXPECT_EQ(MFCreateDXGIDeviceManager(&token, manager.Put()), S_OK);
    // The manager accepts a device only together with the token it gave out when it was created.
    EXPECT_EQ(manager->ResetDevice(device.Get(), token), S_OK);
    EXPECT_EQ(MFCreateVideoSampleAllocatorEx(IID_IMFVideoSampleAllocatorEx, allocator.PutVoid()), S_OK);
  }
  ComPtr<ID3D11Device> device;
  ComPtr<IMFDXGIDeviceManager> manager;
  ComPtr<IMFVideoSampleAllocatorEx> allocator;
};

// Removes and returns the queued event types, oldest first, without waiting. It stops at the first
// result other than S_OK, so an empty queue and a shut-down generator both end the loop.
std::vector<MediaEventType> Drain(IMFMediaEventGenerator* generator) {
  std::vector<MediaEventType> types;
  ComPtr<IMFMediaEvent> event;
  while (generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.Put()) == S_OK) {
    MediaEventType type = 0;
    event->GetType(&type);
    types.push_back(type);
  }
  return types;
}

class MediaSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The writer is a member and so exists before SetUp runs; it is checked first because the
    // source describes itself by the size of the shared texture.
    ASSERT_TRUE(writer_.ok());
    ASSERT_EQ(CreateActivator(IID_IMFActivate, activator_.PutVoid()), S_OK);
    ASSERT_EQ(activator_->ActivateObject(IID_IMFMediaSourceEx, source_.PutVoid()), S_OK);
    ASSERT_EQ(source_->CreatePresentationDescriptor(descriptor_.Put()), S_OK);
  }
  void TearDown() override {
    // The result is ignored because a test may already have shut the source down. The pointer is
    // null when SetUp failed early or the test reset it.
    if (source_) source_->Shutdown();
  }

  // Allocator, device manager and the stream as the service sees it.
  void Prepare() {
    ComPtr<IMFSampleAllocatorControl> control;
    ASSERT_EQ(source_->QueryInterface(IID_IMFSampleAllocatorControl, control.PutVoid()), S_OK);
    // The allocator has to be set before the device manager: without one, SetD3DManager answers
    // MF_E_NOT_INITIALIZED.
    ASSERT_EQ(control->SetDefaultAllocator(0, service_.allocator.Get()), S_OK);
    ASSERT_EQ(source_->SetD3DManager(service_.manager.Get()), S_OK);
  }

  HRESULT Start(bool selected) {
    // The selection is stored in the shared descriptor, so each call sets it explicitly instead of
    // inheriting the choice of an earlier Start.
    EXPECT_EQ(selected ? descriptor_->SelectStream(0) : descriptor_->DeselectStream(0), S_OK);
    PROPVARIANT position;
    // An empty variant asks to start from the current position.
    PropVariantInit(&position);
    return source_->Start(descriptor_.Get(), nullptr, &position);
  }

  // The stream, taken from the MENewStream event's value.
  ComPtr<IMFMediaStream2> StreamFromNewStream() {
    // Takes exactly one event, so MENewStream must be at the head of the source's queue. Anything
    // behind it, such as MESourceStarted, stays for the caller to drain.
    ComPtr<IMFMediaEvent> event;
    EXPECT_EQ(source_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.Put()), S_OK);
    MediaEventType type = 0;
    event->GetType(&type);
    EXPECT_EQ(type, MENewStream);
    PROPVARIANT value;
    EXPECT_EQ(event->GetValue(&value), S_OK);
    ComPtr<IMFMediaStream2> stream;
    // QueryInterface adds a reference for the returned pointer before PropVariantClear drops the
    // one held by the event's value.
    EXPECT_EQ(value.punkVal->QueryInterface(IID_IMFMediaStream2, stream.PutVoid()), S_OK);
    PropVariantClear(&value);
    return stream;
  }

  // Members are destroyed in reverse order, so the source is released before the service objects
  // it was given and before the writer's texture.
  FrameWriter writer_{kWidth, kHeight};
  CameraService service_;
  ComPtr<IMFActivate> activator_;
  ComPtr<IMFMediaSourceEx> source_;
  ComPtr<IMFPresentationDescriptor> descriptor_;
};

TEST_F(MediaSourceTest, DescribesOneStreamOfTheTextureSize) {
  DWORD count = 0;
  ASSERT_EQ(descriptor_->GetStreamDescriptorCount(&count), S_OK);
  ASSERT_EQ(count, 1u);
  // Preset to 1 so that the 0 expected below proves the call wrote it: the stream starts out
  // deselected.
  BOOL selected = 1;
  ComPtr<IMFStreamDescriptor> stream;
  ASSERT_EQ(descriptor_->GetStreamDescriptorByIndex(0, &selected, stream.Put()), S_OK);
  EXPECT_EQ(selected, 0);
  ComPtr<IMFMediaTypeHandler> handler;
  ComPtr<IMFMediaType> type;
  ASSERT_EQ(stream->GetMediaTypeHandler(handler.Put()), S_OK);
  ASSERT_EQ(handler->GetCurrentMediaType(type.Put()), S_OK);
  struct Case {
    const char* name;
    GUID key;
    UINT64 value;
  };
  // Each attribute packs two 32-bit numbers into 64 bits, the first in the high half: width over
  // height as 64 and 36, the rate 30/1 as 30 and 1.
  const Case cases[] = {
      {"frame size", MF_MT_FRAME_SIZE, (UINT64{kWidth} << 32) | kHeight},
      {"frame rate", MF_MT_FRAME_RATE, (UINT64{30} << 32) | 1},
      {"pixel aspect", MF_MT_PIXEL_ASPECT_RATIO, (UINT64{1} << 32) | 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UINT64 value = 0;
    EXPECT_EQ(type->GetUINT64(c.key, &value), S_OK);
    EXPECT_EQ(value, c.value);
  }
  UINT32 stride = 0;
  EXPECT_EQ(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride), S_OK);
  // 64 pixels of 4 bytes make 256. The positive sign means that the rows run from top to bottom.
  EXPECT_EQ(stride, kWidth * 4);
  GUID subtype{};
  EXPECT_EQ(type->GetGUID(MF_MT_SUBTYPE, &subtype), S_OK);
  EXPECT_EQ(subtype, MFVideoFormat_RGB32);

  ComPtr<IMFAttributes> stream_attributes;
  ASSERT_EQ(source_->GetStreamAttributes(0, stream_attributes.Put()), S_OK);
  GUID category{};
  EXPECT_EQ(stream_attributes->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category), S_OK);
  EXPECT_EQ(category, PINNAME_VIDEO_CAPTURE);
  // There is one stream, so index 0 is valid and index 1 is the first to be refused.
  EXPECT_EQ(source_->GetStreamAttributes(1, stream_attributes.Put()), MF_E_INVALIDSTREAMNUMBER);
}

// Each row of the source's state table, with the events of both queues in order.
TEST_F(MediaSourceTest, StateTableRowsAndTheirEvents) {
  // The rows with a selected stream need the allocator; without it the stream start fails.
  Prepare();
  // stopped, Start with the stream not selected: only MESourceStarted.
  ASSERT_EQ(Start(false), S_OK);
  // Each row empties the queues it filled, so the next row compares only its own events.
  EXPECT_EQ(Drain(source_.Get()), std::vector<MediaEventType>{MESourceStarted});
  // stopped, Start selected: MENewStream, MEStreamStarted (stream), MESourceStarted.
  ASSERT_EQ(Start(true), S_OK);
  // Has to come before the drain, which would throw away the event that carries the stream.
  ComPtr<IMFMediaStream2> stream = StreamFromNewStream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(Drain(source_.Get()), std::vector<MediaEventType>{MESourceStarted});
  EXPECT_EQ(Drain(stream.Get()), std::vector<MediaEventType>{MEStreamStarted});
  // started, Start selected: only another MESourceStarted.
  ASSERT_EQ(Start(true), S_OK);
  EXPECT_EQ(Drain(source_.Get()), std::vector<MediaEventType>{MESourceStarted});
  // The stream was already running, so a repeated Start neither announces it again nor restarts
  // it.
  EXPECT_TRUE(Drain(stream.Get()).empty());
  // started, Start not selected: MEStreamStopped (stream), MESourceStarted.
  ASSERT_EQ(Start(false), S_OK);
  EXPECT_EQ(Drain(stream.Get()), std::vector<MediaEventType>{MEStreamStopped});
  EXPECT_EQ(Drain(source_.Get()), std::vector<MediaEventType>{MESourceStarted});
  // started again, then Stop: MEStreamStopped, MESourceStopped; Stop while stopped: MESourceStopped.
  ASSERT_EQ(Start(true), S_OK);
  // These events match rows already checked; they are dropped so that only those of Stop remain.
  Drain(source_.Get());
  Drain(stream.Get());
  ASSERT_EQ(source_->Stop(), S_OK);
  EXPECT_EQ(Drain(stream.Get()), std::vector<MediaEventType>{MEStreamStopped});
  EXPECT_EQ(Drain(source_.Get()), std::vector<MediaEventType>{MESourceStopped});
  ASSERT_EQ(source_->Stop(), S_OK);
  EXPECT_EQ(Drain(source_.Get()), std::vector<MediaEventType>{MESourceStopped});
  // Pause in every state; Shutdown; the shut-down row.
  EXPECT_EQ(source_->Pause(), MF_E_INVALID_STATE_TRANSITION);
  ASSERT_EQ(source_->Shutdown(), S_OK);
  EXPECT_EQ(source_->Shutdown(), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->Pause(), MF_E_INVALID_STATE_TRANSITION);
  DWORD characteristics = 0;
  // The characteristics can still be read after Shutdown, unlike the source attributes below.
  EXPECT_EQ(source_->GetCharacteristics(&characteristics), S_OK);
  EXPECT_EQ(characteristics, MFMEDIASOURCE_IS_LIVE);
  ComPtr<IMFAttributes> attributes;
  // After Shutdown even index 0 counts as an invalid stream number, while calls on the source
  // itself answer MF_E_SHUTDOWN.
  EXPECT_EQ(source_->GetStreamAttributes(0, attributes.Put()), MF_E_INVALIDSTREAMNUMBER);
  EXPECT_EQ(source_->GetSourceAttributes(attributes.Put()), MF_E_SHUTDOWN);
  EXPECT_EQ(Start(true), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->Stop(), MF_E_SHUTDOWN);
  ComPtr<IMFMediaEvent> event;
  EXPECT_EQ(source_->GetEvent(0, event.Put()), MF_E_SHUTDOWN);
  EXPECT_EQ(source_->SetD3DManager(service_.manager.Get()), MF_E_SHUTDOWN);
  // Preset to RUNNING, so that STOPPED shows both that the call wrote a value and that the
  // source's Shutdown reached the stream.
  MF_STREAM_STATE state = MF_STREAM_STATE_RUNNING;
  EXPECT_EQ(stream->GetStreamState(&state), S_OK);
  EXPECT_EQ(state, MF_STREAM_STATE_STOPPED);
  EXPECT_EQ(stream->RequestSample(nullptr), MF_E_INVALIDREQUEST);
  EXPECT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), MF_E_SHUTDOWN);
  // Leaves TearDown nothing to shut down. The local stream pointer outlives this reference and is
  // released when the test returns.
  source_.Reset();
}

TEST_F(MediaSourceTest, StartArgumentsAndRefusedServices) {
  PROPVARIANT position;
  PropVariantInit(&position);
  // Any format that is neither null nor the null GUID will do here; a null format stands for the
  // default units of 100 ns.
  const GUID other_format{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(source_->Start(nullptr, nullptr, &position), E_POINTER);
  EXPECT_EQ(source_->Start(descriptor_.Get(), nullptr, nullptr), E_POINTER);
  EXPECT_EQ(source_->Start(descriptor_.Get(), &other_format, &position), E_INVALIDARG);
  // A descriptor of two streams.
  ComPtr<IMFStreamDescriptor> stream;
  BOOL selected = 0;
  ASSERT_EQ(descriptor_->GetStreamDescriptorByIndex(0, &selected, stream.Put()), S_OK);
  // Listing the same descriptor twice is enough, because the source refuses the presentation for
  // its count of two.
  IMFStreamDescriptor* two[] = {stream.Get(), stream.Get()};
  ComPtr<IMFPresentationDescriptor> wide;
  ASSERT_EQ(MFCreatePresentationDescriptor(2, two, wide.Put()), S_OK);
  EXPECT_EQ(source_->Start(wide.Get(), nullptr, &position), E_INVALIDARG);
  // Selected without an allocator: the stream start fails, MENewStream stays queued.
  EXPECT_EQ(Start(true), MF_E_SHUTDOWN);
  // The new stream is announced before its start is tried, and since that start fails, no
  // MESourceStarted follows.
  EXPECT_EQ(Drain(source_.Get()), std::vector<MediaEventType>{MENewStream});

  // A non-null starting value shows that GetService clears the output pointer even when it refuses
  // the service.
  void* object = reinterpret_cast<void*>(0x5);
  ComPtr<IMFGetService> services;
  ASSERT_EQ(source_->QueryInterface(IID_IMFGetService, services.PutVoid()), S_OK);
  EXPECT_EQ(services->GetService(kGuidNull, IID_IUnknown, &object), MF_E_UNSUPPORTED_SERVICE);
  EXPECT_EQ(object, nullptr);
  ComPtr<IKsControl> ks;
  ASSERT_EQ(source_->QueryInterface(IID_IKsControl, ks.PutVoid()), S_OK);
  // Starts at 7 so that the 0 below shows the byte count is reset although the call fails.
  ULONG returned = 7;
  EXPECT_EQ(ks->KsProperty(nullptr, 0, nullptr, 0, &returned), MakeHresult(0x80070492));
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(ks->KsMethod(nullptr, 0, nullptr, 0, nullptr), E_POINTER);
  ComPtr<IMFSampleAllocatorControl> control;
  ASSERT_EQ(source_->QueryInterface(IID_IMFSampleAllocatorControl, control.PutVoid()), S_OK);
  DWORD input = 9;
  // Starts as a different usage from the expected one, so the check cannot pass on an untouched
  // variable.
  MFSampleAllocatorUsage usage = MFSampleAllocatorUsage_DoesNotAllocate;
  EXPECT_EQ(control->GetAllocatorUsage(0, &input, &usage), S_OK);
  EXPECT_EQ(usage, MFSampleAllocatorUsage_UsesProvidedAllocator);
  EXPECT_EQ(control->GetAllocatorUsage(1, &input, &usage), MF_E_INVALIDSTREAMNUMBER);
  EXPECT_EQ(control->SetDefaultAllocator(1, service_.allocator.Get()), MF_E_INVALIDSTREAMNUMBER);
  EXPECT_EQ(control->SetDefaultAllocator(0, nullptr), E_POINTER);
  ComPtr<IUnknown> marshal;
  EXPECT_EQ(source_->QueryInterface(IID_IMarshal, marshal.PutVoid()), E_NOINTERFACE);
}

// The stream's own ordering rules, reached through the source as the service reaches them.
TEST_F(MediaSourceTest, StreamOrderingErrors) {
  // SetD3DManager before an allocator, then again after it.
  EXPECT_EQ(source_->SetD3DManager(service_.manager.Get()), MF_E_NOT_INITIALIZED);
  Prepare();
  // The stream, before any Start recorded a type.
  ASSERT_EQ(Start(false), S_OK);
  // Removes this Start's MESourceStarted, so that the next Start puts MENewStream at the head of
  // the queue, where StreamFromNewStream looks for it.
  Drain(source_.Get());
  // Start once to get the stream object, then stop it to test the rules from the stopped state.
  ASSERT_EQ(Start(true), S_OK);
  ComPtr<IMFMediaStream2> stream = StreamFromNewStream();
  ASSERT_EQ(source_->Stop(), S_OK);
  struct Case {
    const char* name;
    MF_STREAM_STATE requested;
    HRESULT expected;
    MF_STREAM_STATE after;
  };
  // The rows form a chain: each starts in the state that the row before it left, so they cannot be
  // reordered. A refused request leaves the state as it was, as in "paused to an unknown state",
  // which stays paused.
  const Case cases[] = {
      {"stopped to paused", MF_STREAM_STATE_PAUSED, MF_E_INVALID_STATE_TRANSITION, MF_STREAM_STATE_STOPPED},
      {"stopped to stopped", MF_STREAM_STATE_STOPPED, S_OK, MF_STREAM_STATE_STOPPED},
      {"stopped to running", MF_STREAM_STATE_RUNNING, S_OK, MF_STREAM_STATE_RUNNING},
      {"running to paused", MF_STREAM_STATE_PAUSED, S_OK, MF_STREAM_STATE_PAUSED},
      {"paused to an unknown state", static_cast<MF_STREAM_STATE>(7), MF_E_INVALID_STATE_TRANSITION,
       MF_STREAM_STATE_PAUSED},
      {"paused to running", MF_STREAM_STATE_RUNNING, S_OK, MF_STREAM_STATE_RUNNING},
      {"running to stopped", MF_STREAM_STATE_STOPPED, S_OK, MF_STREAM_STATE_STOPPED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stream->SetStreamState(c.requested), c.expected);
    MF_STREAM_STATE state{};
    ASSERT_EQ(stream->GetStreamState(&state), S_OK);
    EXPECT_EQ(state, c.after);
  }
  // Both events come from the source's Start and Stop above. None of the SetStreamState calls in
  // the table queued one.
  EXPECT_TRUE(Drain(stream.Get()) == (std::vector<MediaEventType>{MEStreamStarted, MEStreamStopped}));
  EXPECT_EQ(stream->RequestSample(nullptr), MF_E_INVALIDREQUEST);  // stopped
  EXPECT_EQ(stream->GetStreamState(nullptr), E_POINTER);
  ComPtr<IMFMediaSource> parent;
  ASSERT_EQ(stream->GetMediaSource(parent.Put()), S_OK);
  // Both pointers are converted through IMFMediaSource before their addresses are compared, since
  // an object with several interfaces can have a different address for each.
  EXPECT_EQ(static_cast<IUnknown*>(parent.Get()), static_cast<IUnknown*>(static_cast<IMFMediaSource*>(source_.Get())));
}

TEST(MediaStreamTest, RunningNeedsAnAllocatorAndTheRgbTypeRecorded) {
  FrameWriter writer(kWidth, kHeight);
  ASSERT_TRUE(writer.ok());
  ComPtr<IMFActivate> activator;
  ASSERT_EQ(CreateActivator(IID_IMFActivate, activator.PutVoid()), S_OK);
  ComPtr<IMFMediaSourceEx> source;
  ASSERT_EQ(activator->ActivateObject(IID_IMFMediaSourceEx, source.PutVoid()), S_OK);
  // The stream is reached here through the source's internals: a fresh one never started.
  auto* stream = new MediaStream();
  SharedFrameFormat format{kWidth, kHeight, 30};
  // The cast to the concrete class works because the source was created in this process and is not
  // behind a proxy.
  ASSERT_EQ(stream->Initialize(static_cast<MediaSource*>(source.Get()), 0, format), S_OK);
  EXPECT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), MF_E_NOT_INITIALIZED);  // no allocator
  CameraService service;
  ASSERT_EQ(stream->SetAllocator(service.allocator.Get()), S_OK);
  EXPECT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), MF_E_NOT_INITIALIZED);  // no type yet
  // A null type means "use the recorded one", and nothing has been recorded yet.
  EXPECT_EQ(stream->Start(nullptr), MF_E_INVALIDMEDIATYPE);
  ComPtr<IMFMediaType> nv12;
  ASSERT_EQ(MFCreateMediaType(nv12.Put()), S_OK);
  ASSERT_EQ(nv12->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12), S_OK);
  // The type is recorded even though it is refused, which the later Start with null depends on.
  EXPECT_EQ(stream->Start(nv12.Get()), MF_E_INVALIDMEDIATYPE);
  ASSERT_EQ(stream->SetD3DManager(service.manager.Get()), S_OK);
  EXPECT_EQ(stream->Start(nullptr), MF_E_INVALIDMEDIATYPE);  // NV12 stays recorded
  stream->Shutdown();
  stream->Release();
  source->Shutdown();
}

class SampleTest : public MediaSourceTest {
 protected:
  void SetUp() override {
    MediaSourceTest::SetUp();
    Prepare();
    ASSERT_EQ(Start(true), S_OK);
    // Taken before the queues are drained, since MENewStream is the only event that hands out the
    // stream.
    stream_ = StreamFromNewStream();
    ASSERT_TRUE(stream_);
    Drain(source_.Get());
    // Removes MEStreamStarted, so the first event NextSample finds belongs to a sample request.
    Drain(stream_.Get());
  }

  // The sample of the next MEMediaSample event, or null.
  ComPtr<IMFSample> NextSample() {
    ComPtr<IMFMediaEvent> event;
    // Not waiting is enough because RequestSample queues its event before it returns. An empty
    // queue gives null, which lets a test check that no sample was delivered.
    if (stream_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.Put()) != S_OK) return nullptr;
    MediaEventType type = 0;
    event->GetType(&type);
    EXPECT_EQ(type, MEMediaSample);
    PROPVARIANT value;
    EXPECT_EQ(event->GetValue(&value), S_OK);
    ComPtr<IMFSample> sample;
    EXPECT_EQ(value.punkVal->QueryInterface(IID_IMFSample, sample.PutVoid()), S_OK);
    PropVariantClear(&value);
    return sample;
  }

  // Returns the first of the 2304 pixels and sets uniform to whether all the others equal it, so a
  // partly copied frame is noticed. A length of exactly 9216 bytes means there is no padding
  // between rows.
  static std::uint32_t FirstPixel(IMFSample* sample, bool* uniform) {
    ComPtr<IMFMediaBuffer> buffer;
    EXPECT_EQ(sample->GetBufferByIndex(0, buffer.Put()), S_OK);
    std::uint8_t* data = nullptr;
    DWORD length = 0;
    EXPECT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
    EXPECT_EQ(length, kWidth * kHeight * 4);
    const auto* pixels = reinterpret_cast<const std::uint32_t*>(data);
    *uniform = std::all_of(pixels, pixels + kWidth * kHeight, [&](std::uint32_t p) { return p == pixels[0]; });
    // Copied out before Unlock, after which the data pointer may no longer be used.
    const std::uint32_t first = pixels[0];
    buffer->Unlock();
    return first;
  }

  ComPtr<IMFMediaStream2> stream_;
};

TEST_F(SampleTest, SamplesCarryTheFrameTimeDurationAndToken) {
  ComPtr<IMFAttributes> token;
  ASSERT_EQ(MFCreateAttributes(token.Put(), 1), S_OK);
  // Two different colours, so that delivering the first frame again would fail the second round.
  const std::uint32_t colours[] = {0xFF2040C0, 0xFF10E010};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(writer_.Write(colours[round]));
    // Read after the write and before the request, so the lower bound on the sample time shows
    // that the time is taken while the request is served, not when the frame was written.
    const LONGLONG before = MFGetSystemTime();
    ASSERT_EQ(stream_->RequestSample(round == 0 ? token.Get() : nullptr), S_OK);
    ComPtr<IMFSample> sample = NextSample();
    ASSERT_TRUE(sample);
    bool uniform = false;
    EXPECT_EQ(FirstPixel(sample.Get(), &uniform), colours[round]);
    EXPECT_TRUE(uniform);
    LONGLONG duration = 0;
    LONGLONG time = 0;
    EXPECT_EQ(sample->GetSampleDuration(&duration), S_OK);
    // One frame at 30 per second in units of 100 ns: 10,000,000 / 30 = 333,333 with the fraction
    // dropped.
    EXPECT_EQ(duration, 333'333);
    EXPECT_EQ(sample->GetSampleTime(&time), S_OK);
    EXPECT_GE(time, before);
    ComPtr<IMFAttributes> carried;
    const HRESULT hr = sample->GetUnknown(MFSampleExtension_Token, IID_IMFAttributes, carried.PutVoid());
    if (round == 0) {
      EXPECT_EQ(hr, S_OK);
      // The sample carries the very object passed to RequestSample, not a copy of it. The second
      // round passes null and finds no token, so the first one is not reused.
      EXPECT_EQ(carried.Get(), token.Get());
    } else {
      EXPECT_EQ(hr, MF_E_ATTRIBUTENOTFOUND);
    }
  }
}

TEST_F(SampleTest, NoNewFrameTimesOutWithoutAnEvent) {
  ASSERT_TRUE(writer_.Write(0xFF000000));
  // Uses up the only frame, which leaves nothing new for the next request.
  ASSERT_EQ(stream_->RequestSample(nullptr), S_OK);
  ASSERT_TRUE(NextSample());
  ComPtr<IMFAttributes> token;
  ASSERT_EQ(MFCreateAttributes(token.Put(), 1), S_OK);
  // The request fails with the timeout code as its return value; the queue stays empty, so the
  // caller learns of it only from this result.
  EXPECT_EQ(stream_->RequestSample(token.Get()), MakeHresult(0x800705B4));
  EXPECT_FALSE(NextSample());
  // Only the first of two frames written without a read reaches the texture.
  ASSERT_TRUE(writer_.Write(0xFF111111));
  // A write needs key 0, which the reader gives back only after it has taken the previous frame,
  // so the second write is refused and the first colour stays.
  EXPECT_FALSE(writer_.Write(0xFF222222));
  ASSERT_EQ(stream_->RequestSample(nullptr), S_OK);
  ComPtr<IMFSample> sample = NextSample();
  ASSERT_TRUE(sample);
  bool uniform = false;
  EXPECT_EQ(FirstPixel(sample.Get(), &uniform), 0xFF111111u);
  // The token of the failed request is not kept.
  EXPECT_EQ(sample->GetItem(MFSampleExtension_Token, nullptr), MF_E_ATTRIBUTENOTFOUND);
}

TEST_F(SampleTest, AWriterKilledHoldingTheMutexLeavesItsLastContents) {
  // A real second process is needed, because the mutex has to be left behind by an owner that
  // died.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto texture = platform::SharedTexture::Open(FixedSharedFrameTextureName());
    // Leaves with _exit so that the child runs none of the parent's test cleanup. An exit code
    // instead of a signal then fails the WIFSIGNALED check in the parent.
    if (texture.failed()) ::_exit(1);
    auto acquired = texture->Acquire(0, 1000);
    // The call can succeed without getting the key, so the result value is checked as well.
    if (acquired.failed() || *acquired != platform::KeyedMutexAcquire::kAcquired) ::_exit(2);
    auto* pixels = reinterpret_cast<std::uint32_t*>(texture->pixels());
    // The whole frame is filled before the process kills itself. SIGKILL cannot be caught, so no
    // destructor runs and key 0 is never released.
    for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) pixels[i] = 0xFFABCDEF;
    ::raise(SIGKILL);
  }
  int status = 0;
  // Waits until the child is really gone, so the mutex is already abandoned when the sample is
  // requested.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The abandoned texture is treated as a new frame: the request succeeds and delivers what the
  // dead writer left in it.
  ASSERT_EQ(stream_->RequestSample(nullptr), S_OK);
  ComPtr<IMFSample> sample = NextSample();
  ASSERT_TRUE(sample);
  bool uniform = false;
  EXPECT_EQ(FirstPixel(sample.Get(), &uniform), 0xFFABCDEFu);
  EXPECT_TRUE(uniform);
  // The reader released key 0: the next frame is taken.
  EXPECT_TRUE(writer_.Write(0xFF000001));
}

TEST_F(SampleTest, AllocatorExhaustedAndAfterTheEngineStops) {
  std::vector<ComPtr<IMFSample>> held;
  // Holding four samples empties the allocator. Each request also frees the texture for the next
  // write, so all four writes succeed.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(writer_.Write(0xFF000000 + i));
    ASSERT_EQ(stream_->RequestSample(nullptr), S_OK);
    held.push_back(NextSample());
  }
  ASSERT_TRUE(writer_.Write(0xFF000009));
  // A frame is waiting this time, so the failure comes from the lack of a free sample and not from
  // a timeout.
  EXPECT_EQ(stream_->RequestSample(nullptr), MF_E_SAMPLEALLOCATOR_EMPTY);
  held.pop_back();
  // Dropping one sample makes room, and the request succeeds without another Write: the failed
  // attempt had left the frame unread.
  EXPECT_EQ(stream_->RequestSample(nullptr), S_OK);
  held.push_back(NextSample());
  // Returns every sample to the allocator, so the failures below can only come from the missing
  // writer.
  held.clear();
  // The engine stops: the reader keeps its mapping but no frame ever comes.
  writer_.Remove();
  EXPECT_EQ(stream_->RequestSample(nullptr), MakeHresult(0x800705B4));
  // Asked again, the stream gives the same answer: an engine that is gone looks like one that
  // sends no frames, not like a new kind of error.
  EXPECT_EQ(stream_->RequestSample(nullptr), MakeHresult(0x800705B4));
}

}  // namespace
}  // namespace quarnelo::virtual_camera::source
