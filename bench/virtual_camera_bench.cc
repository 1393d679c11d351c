// The virtual camera's frame path next to a memcpy of the same bytes, at 1080p and 4K:
//   Publish: the engine's SubmitFrame (try key 0, copy the rows, release key 1).
//   Read: the media stream's RequestSample up to its MEMediaSample event (take key 1, copy into
//   the sample's texture, release key 0), as the camera harness drives it.
// The other side's hand-back runs outside the timed region.
//   SweepPastOtherUsersObjects: the stale-object sweep of a running camera past many entries of
//   another user.
//   StartBesideOtherUsersObjects: a camera start and stop beside none and beside many of them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/render_device.h"
#include "platform/shared_memory.h"
#include "platform/shared_texture.h"
#include "platform/texture.h"
#include "virtual_camera/runtime.h"
#include "virtual_camera/source/media_source.h"
#include "virtual_camera/source/shared_frame.h"
#include "support/other_user.h"

namespace quarnelo::virtual_camera {
namespace {

namespace src = source;

// A frame texture name of the benchmark's own, which both sides then use as it is.
[[maybe_unused]] const bool kOwnFrameTextureName = [] {
  const std::string name = "Global\\quarnelo-bench-frame-" + std::to_string(::getpid());
  ::setenv("QUARNELO_TEST_CAMERA_FRAME_NAME", name.c_str(), 1);
  return true;
}();

void RemoveLeftover() {
  const std::string name = platform::SharedMemoryObjectName(FixedSharedFrameTextureName());
  ::shm_unlink(name.c_str());
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * state.range(1) * 4;
  std::vector<std::uint8_t> from(bytes, 0x40);
  std::vector<std::uint8_t> to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Publish(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  RemoveLeftover();
  char folder[] = "/tmp/quarnelo-camera-bench-XXXXXX";
  ::setenv("XDG_RUNTIME_DIR", ::mkdtemp(folder), 1);
  auto device = std::move(platform::RenderDevice::Create({1, false})).value();
  auto frame = std::move(device->CreateTexture(platform::TextureFormat::kBgra8, width, height, "b", "b")).value();
  auto runtime = CreateRuntime();
  if (runtime->Start(device.get(), width, height, 30).failed()) {
    state.SkipWithError("the runtime did not start");
    return;
  }
  auto reader = std::move(platform::SharedTexture::Open(FixedSharedFrameTextureName())).value();
  // One frame first: the fresh texture's pages are mapped in before timing, as the running
  // camera's are after its first frame.
  runtime->SubmitFrame(frame.get());
  (void)reader.Acquire(1, 0);
  (void)reader.Release(0);
  for (auto _ : state) {
    runtime->SubmitFrame(frame.get());
    state.PauseTiming();
    (void)reader.Acquire(1, 0);
    (void)reader.Release(0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::size_t{width} * height * 4));
  runtime->Stop();
  std::filesystem::remove_all(folder);
}

void BM_Read(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  RemoveLeftover();
  auto writer = std::move(platform::SharedTexture::Create(FixedSharedFrameTextureName(), width, height)).value();
  std::memset(writer.pixels(), 0x40, std::size_t{width} * height * 4);  // a written frame
  src::ComPtr<src::ID3D11Device> device;
  src::ComPtr<src::IMFDXGIDeviceManager> manager;
  src::ComPtr<src::IMFVideoSampleAllocatorEx> allocator;
  src::ComPtr<src::IMFActivate> activator;
  src::ComPtr<src::IMFMediaSourceEx> media_source;
  src::ComPtr<src::IMFSampleAllocatorControl> control;
  src::ComPtr<src::IMFPresentationDescriptor> descriptor;
  src::UINT32 token = 0;
  src::HRESULT hr = src::D3D11CreateDevice(nullptr, 0, device.Put(), nullptr);
  if (src::Succeeded(hr)) hr = src::MFCreateDXGIDeviceManager(&token, manager.Put());
  if (src::Succeeded(hr)) hr = manager->ResetDevice(device.Get(), token);
  if (src::Succeeded(hr)) hr = src::MFCreateVideoSampleAllocatorEx(src::IID_IMFVideoSampleAllocatorEx, allocator.PutVoid());
  if (src::Succeeded(hr)) hr = src::CreateActivator(src::IID_IMFActivate, activator.PutVoid());
  if (src::Succeeded(hr)) hr = activator->ActivateObject(src::IID_IMFMediaSourceEx, media_source.PutVoid());
  if (src::Succeeded(hr)) hr = media_source->QueryInterface(src::IID_IMFSampleAllocatorControl, control.PutVoid());
  if (src::Succeeded(hr)) hr = control->SetDefaultAllocator(0, allocator.Get());
  if (src::Succeeded(hr)) hr = media_source->SetD3DManager(manager.Get());
  if (src::Succeeded(hr)) hr = media_source->CreatePresentationDescriptor(descriptor.Put());
  if (src::Succeeded(hr)) hr = descriptor->SelectStream(0);
  src::PROPVARIANT position;
  src::PropVariantInit(&position);
  if (src::Succeeded(hr)) hr = media_source->Start(descriptor.Get(), nullptr, &position);
  src::ComPtr<src::IMFMediaEvent> event;
  src::ComPtr<src::IMFMediaStream2> stream;
  if (src::Succeeded(hr)) hr = media_source->GetEvent(src::MF_EVENT_FLAG_NO_WAIT, event.Put());
  src::PROPVARIANT value;
  src::PropVariantInit(&value);
  if (src::Succeeded(hr)) hr = event->GetValue(&value);
  if (src::Succeeded(hr)) hr = value.punkVal->QueryInterface(src::IID_IMFMediaStream2, stream.PutVoid());
  src::PropVariantClear(&value);
  if (src::Failed(hr)) {
    state.SkipWithError("the source did not start");
    if (media_source) media_source->Shutdown();
    return;
  }
  while (stream->GetEvent(src::MF_EVENT_FLAG_NO_WAIT, event.Put()) == src::S_OK) {
  }
  // One pass over the allocator's samples first, so that every page the loop touches is mapped.
  for (int i = 0; i < 4; ++i) {
    (void)writer.Acquire(0, 0);
    (void)writer.Release(1);
    if (stream->RequestSample(nullptr) == src::S_OK) (void)stream->GetEvent(src::MF_EVENT_FLAG_NO_WAIT, event.Put());
    event.Reset();
  }
  for (auto _ : state) {
    state.PauseTiming();
    (void)writer.Acquire(0, 0);
    (void)writer.Release(1);
    state.ResumeTiming();
    hr = stream->RequestSample(nullptr);
    if (hr == src::S_OK) hr = stream->GetEvent(src::MF_EVENT_FLAG_NO_WAIT, event.Put());
    event.Reset();  // gives the sample back to the allocator
    if (hr != src::S_OK) {
      state.SkipWithError("a sample request failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::size_t{width} * height * 4));
  media_source->Shutdown();
  (void)writer.Unlink();
}

// The sweep a camera start makes, past range(0) empty objects that another user left under the
// swept prefix (anybody can): one look at each entry and no open. Needs root to make them.
void BM_SweepPastOtherUsersObjects(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("only root can give objects to another user");
    return;
  }
  const std::optional<test::OtherAccount> other = test::OtherUser();
  if (!other) {
    state.SkipWithError("the account database holds no account but root");
    return;
  }
  const std::string prefix = "quarnelo-bench-sweep-" + std::to_string(::getpid()) + ".";
  const auto count = static_cast<int>(state.range(0));
  for (int i = 0; i < count; ++i) {
    const int fd = ::shm_open(("/" + prefix + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::fchown(fd, other->uid, other->gid) != 0) state.SkipWithError("could not make the objects");
    if (fd >= 0) ::close(fd);
  }
  const std::string_view prefixes[] = {prefix};
  for (auto _ : state) benchmark::DoNotOptimize(platform::SweepAbandonedSharedTextures(prefixes));
  for (int i = 0; i < count; ++i) ::shm_unlink(("/" + prefix + std::to_string(i)).c_str());
}

// A camera start (and its stop) beside range(0) empty objects that another user left under the
// swept prefix: the answer must not wait for the walk past them, which the camera thread makes
// after the start has answered and the stop ends. Needs root to make them.
void BM_StartBesideOtherUsersObjects(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("only root can give objects to another user");
    return;
  }
  const std::optional<test::OtherAccount> other = test::OtherUser();
  if (!other) {
    state.SkipWithError("the account database holds no account but root");
    return;
  }
  const std::string prefix = std::string(kSharedFrameObjectPrefix) + "bench-" + std::to_string(::getpid()) + ".";
  const auto count = static_cast<int>(state.range(0));
  for (int i = 0; i < count; ++i) {
    const int fd = ::shm_open(("/" + prefix + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::fchown(fd, other->uid, other->gid) != 0) state.SkipWithError("could not make the objects");
    if (fd >= 0) ::close(fd);
  }
  RemoveLeftover();
  char folder[] = "/tmp/quarnelo-camera-bench-XXXXXX";
  ::setenv("XDG_RUNTIME_DIR", ::mkdtemp(folder), 1);
  auto device = std::move(platform::RenderDevice::Create({1, false})).value();
  auto runtime = CreateRuntime();
  for (auto _ : state) {
    if (runtime->Start(device.get(), 64, 36, 30).failed()) {
      state.SkipWithError("the runtime did not start");
      break;
    }
    runtime->Stop();
  }
  std::filesystem::remove_all(folder);
  for (int i = 0; i < count; ++i) ::shm_unlink(("/" + prefix + std::to_string(i)).c_str());
}

BENCHMARK(BM_Memcpy)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Publish)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Read)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SweepPastOtherUsersObjects)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartBesideOtherUsersObjects)->Arg(0)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnelo::virtual_camera
