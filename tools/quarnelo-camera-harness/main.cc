// quarnelo-camera-harness plays the camera service for the camera media source library:
//
//   quarnelo-camera-harness register <library>     runs its DllRegisterServer
//   quarnelo-camera-harness unregister <library>   runs its DllUnregisterServer
//   quarnelo-camera-harness read --frames N [--pixel X,Y]...
//
// `register` and `unregister` print "<command> hresult=0x........", the library's answer, and
// exit 0 when it succeeded, else 1. A failed registration is explained on standard error as the
// engine words a refusal: the folder, why and the fix. A library that no camera service would
// load (its file or a folder on the way to it open to other users; virtual_camera/
// source_registration.h) is not registered: the reason goes to standard error, exit 5.
//
// `read` finds the camera the way a camera service would: a record of a live engine in the
// session's camera list, then the library the registration names (an absolute path only), loaded
// with dlopen only when the registry, the library and every folder on the way to both are this
// user's or root's and closed to others (virtual_camera/source_registration.h); it makes the class object, the activation object and the source, hands the source
// its own allocator of 4 BGRA samples and a device manager, starts it and requests N samples. Each
// request prints one line: "sample <i> hresult=0x........" and, for a delivered sample,
// " width=<w> height=<h>" and " pixel=X,Y:0xAARRGGBB" for each pixel asked for (the centre when
// none is). Exit codes: 0 done (whatever the samples' results), 2 bad arguments, 3 no live camera
// record, 4 no usable registration (the reason on standard error), 5 the library would not load or
// may not be loaded (the reason on standard error), 6 the source would not start.
#include <dlfcn.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/posix.h"
#include "platform/registry_store.h"
#include "platform/shared_texture.h"
#include "virtual_camera/runtime.h"
#include "virtual_camera/source_registration.h"
#include "virtual_camera/source/graphics.h"
#include "virtual_camera/source/media_foundation.h"
#include "virtual_camera/source/server.h"
#include "virtual_camera/source/shared_frame.h"
#include "virtual_camera/source/source_interfaces.h"

namespace quarnelo::virtual_camera::harness {
namespace {

namespace src = quarnelo::virtual_camera::source;

struct Pixel {
  std::uint32_t x;
  std::uint32_t y;
};

struct Options {
  std::string command;
  std::string library;
  int frames = 0;
  std::vector<Pixel> pixels;
};

int Usage() {
  std::fprintf(stderr,
               "usage: quarnelo-camera-harness register|unregister <library>\n"
               "       quarnelo-camera-harness read --frames N [--pixel X,Y]...\n");
  return 2;
}

bool Parse(int argc, char** argv, Options* options) {
  if (argc < 2) return false;
  options->command = argv[1];
  if (options->command == "register" || options->command == "unregister") {
    if (argc != 3) return false;
    options->library = argv[2];
    return true;
  }
  if (options->command != "read") return false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--frames") {
      char* end = nullptr;
      const long frames = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || frames < 1 || frames > 100000) return false;
      options->frames = static_cast<int>(frames);
    } else if (arg == "--pixel") {
      Pixel pixel{};
      if (std::sscanf(value.c_str(), "%" SCNu32 ",%" SCNu32, &pixel.x, &pixel.y) != 2) return false;
      options->pixels.push_back(pixel);
    } else {
      return false;
    }
  }
  return options->frames > 0;
}

class Library {
 public:
  explicit Library(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  template <typename Fn>
  Fn Find(const char* name) const {
    return handle_ == nullptr ? nullptr : reinterpret_cast<Fn>(::dlsym(handle_, name));
  }

 private:
  void* handle_;
};

// Why the library's registration failed, as the engine words a refusal. The library answers only
// with an HRESULT; its first step, the registry's folders made and judged by the same code, is
// taken again here: it meets the same folder and says which, why and what to do.
std::string WhyNotRegistered(src::HRESULT hr) {
  // Refused before anything was made: nothing is made here either.
  if (hr == src::HresultFromWin32(src::kErrorInsufficientBuffer)) {
    return "the library's path is longer than a registration holds (259 characters); move the "
           "library to a shorter path";
  }
  const std::string root = platform::RegistryRoot();
  const Status made = platform::CreateRegistryKey(root, kMediaSourceServerKey);
  if (made.failed()) {
    std::string why = made.error().message;
    if (made.error().win32 == EACCES) {
      why += "; register as a user who may make it (root, for the system's registry), or set "
             "QUARNELO_REGISTRY_ROOT to a folder of your own";
    }
    return why;
  }
  return "the registration could not be written below " + root +
         "; check that the folder has room and that you may write it";
}

int RunRegistration(const Options& options) {
  const bool registering = options.command == "register";
  Library library(options.library);
  auto fn = library.Find<src::DllRegisterServerFn>(registering ? "DllRegisterServer" : "DllUnregisterServer");
  if (fn == nullptr) {
    std::fprintf(stderr, "the library would not load: %s\n", ::dlerror());
    return 5;
  }
  if (registering) {
    // The path the library registers is the one the loader mapped; a camera service would refuse
    // it later, and the engine could then only say "not installed".
    const std::string path = src::MappedFilePath(reinterpret_cast<const void*>(fn));
    if (const Status loadable = CheckLibraryMayBeLoaded(path); loadable.failed()) {
      std::fprintf(stderr, "the library is not registered, since no camera service would load it: %s\n",
                   loadable.error().message.c_str());
      return 5;
    }
  }
  const src::HRESULT hr = fn();
  std::printf("%s hresult=0x%08" PRIX32 "\n", options.command.c_str(), static_cast<std::uint32_t>(hr));
  std::fflush(stdout);
  if (src::Succeeded(hr)) return 0;
  if (registering) std::fprintf(stderr, "the library could not be registered: %s\n", WhyNotRegistered(hr).c_str());
  return 1;
}

// A record of a live engine in the session's camera list; records of dead engines are skipped.
bool LiveCameraListed() {
  const std::string folder = CameraListFolder();
  if (folder.empty()) return false;
  const std::string path = folder + "/" + kMediaSourceClsidText + ".json";
  auto text = platform::ReadOwnFileToString(path, 64 * 1024, "harness.record", "");
  if (text.failed()) return false;
  const auto record = nlohmann::json::parse(text.value(), nullptr, false);
  if (!record.is_object() || !record.contains("pid") || !record.contains("start_time") ||
      !record["pid"].is_number_unsigned() || !record["start_time"].is_number_unsigned()) {
    return false;
  }
  return platform::IsSharedObjectCreatorAlive(
      {record["pid"].get<std::uint32_t>(), record["start_time"].get<std::uint64_t>()});
}

// The camera service's side: its device, device manager and allocator.
struct Service {
  src::ComPtr<src::ID3D11Device> device;
  src::ComPtr<src::IMFDXGIDeviceManager> manager;
  src::ComPtr<src::IMFVideoSampleAllocatorEx> allocator;

  src::HRESULT Create() {
    src::HRESULT hr = src::D3D11CreateDevice(nullptr, 0x20, device.Put(), nullptr);
    src::UINT32 token = 0;
    if (src::Succeeded(hr)) hr = src::MFCreateDXGIDeviceManager(&token, manager.Put());
    if (src::Succeeded(hr)) hr = manager->ResetDevice(device.Get(), token);
    if (src::Succeeded(hr)) hr = src::MFCreateVideoSampleAllocatorEx(src::IID_IMFVideoSampleAllocatorEx, allocator.PutVoid());
    return hr;
  }
};

void PrintSample(int index, src::HRESULT hr, src::IMFMediaStream2* stream, const std::vector<Pixel>& asked) {
  std::printf("sample %d hresult=0x%08" PRIX32, index, static_cast<std::uint32_t>(hr));
  src::ComPtr<src::IMFMediaEvent> event;
  if (src::Succeeded(hr) && stream->GetEvent(src::MF_EVENT_FLAG_NO_WAIT, event.Put()) == src::S_OK) {
    src::PROPVARIANT value;
    src::PropVariantInit(&value);
    src::ComPtr<src::IMFSample> sample;
    src::ComPtr<src::IMFMediaBuffer> buffer;
    src::ComPtr<src::IMFDXGIBuffer> dxgi;
    src::ComPtr<src::ID3D11Texture2D> texture;
    if (event->GetValue(&value) == src::S_OK && value.vt == src::VT_UNKNOWN &&
        src::Succeeded(value.punkVal->QueryInterface(src::IID_IMFSample, sample.PutVoid())) &&
        src::Succeeded(sample->GetBufferByIndex(0, buffer.Put())) &&
        src::Succeeded(buffer->QueryInterface(src::IID_IMFDXGIBuffer, dxgi.PutVoid())) &&
        src::Succeeded(dxgi->GetResource(src::IID_ID3D11Texture2D, texture.PutVoid()))) {
      src::D3D11_TEXTURE2D_DESC desc{};
      texture->GetDesc(&desc);
      std::printf(" width=%" PRIu32 " height=%" PRIu32, desc.Width, desc.Height);
      std::uint8_t* data = nullptr;
      src::DWORD length = 0;
      if (buffer->Lock(&data, nullptr, &length) == src::S_OK) {
        std::vector<Pixel> pixels = asked;
        if (pixels.empty()) pixels.push_back({desc.Width / 2, desc.Height / 2});
        for (const Pixel& p : pixels) {
          if (p.x >= desc.Width || p.y >= desc.Height) continue;
          std::uint32_t bgra = 0;
          std::memcpy(&bgra, data + (static_cast<std::size_t>(p.y) * desc.Width + p.x) * 4, 4);
          std::printf(" pixel=%" PRIu32 ",%" PRIu32 ":0x%08" PRIX32, p.x, p.y, bgra);
        }
        buffer->Unlock();
      }
    }
    src::PropVariantClear(&value);
  }
  std::printf("\n");
  std::fflush(stdout);
}

int RunRead(const Options& options) {
  if (!LiveCameraListed()) {
    std::fprintf(stderr, "no live engine lists the virtual camera\n");
    return 3;
  }
  // The registry and the library are judged before anything is loaded: a library's constructors
  // run as whoever loads it.
  auto registered = UsableRegisteredLibrary(platform::RegistryRoot());
  if (registered.failed()) {
    const Error& error = registered.error();
    std::fprintf(stderr, "the camera media source is not registered usably: %s\n", error.message.c_str());
    return error.code == "virtual_camera.library" ? 5 : 4;
  }
  const std::string& path = registered.value();
  Library library(path);
  auto get_class_object = library.Find<src::DllGetClassObjectFn>("DllGetClassObject");
  if (get_class_object == nullptr) {
    std::fprintf(stderr, "the library would not load: %s\n", path.c_str());
    return 5;
  }
  Service service;
  src::ComPtr<src::IClassFactory> factory;
  src::ComPtr<src::IMFActivate> activator;
  src::ComPtr<src::IMFMediaSourceEx> source;
  src::ComPtr<src::IMFSampleAllocatorControl> control;
  src::ComPtr<src::IMFPresentationDescriptor> descriptor;
  src::HRESULT hr = service.Create();
  if (src::Succeeded(hr)) hr = get_class_object(src::kMediaSourceClsid, src::IID_IClassFactory, factory.PutVoid());
  if (src::Succeeded(hr)) hr = factory->CreateInstance(nullptr, src::IID_IMFActivate, activator.PutVoid());
  if (src::Succeeded(hr)) hr = activator->ActivateObject(src::IID_IMFMediaSourceEx, source.PutVoid());
  if (src::Succeeded(hr)) hr = source->QueryInterface(src::IID_IMFSampleAllocatorControl, control.PutVoid());
  if (src::Succeeded(hr)) hr = control->SetDefaultAllocator(0, service.allocator.Get());
  if (src::Succeeded(hr)) hr = source->SetD3DManager(service.manager.Get());
  if (src::Succeeded(hr)) hr = source->CreatePresentationDescriptor(descriptor.Put());
  if (src::Succeeded(hr)) hr = descriptor->SelectStream(0);
  src::PROPVARIANT position;
  src::PropVariantInit(&position);
  if (src::Succeeded(hr)) hr = source->Start(descriptor.Get(), nullptr, &position);
  src::ComPtr<src::IMFMediaStream2> stream;
  src::ComPtr<src::IMFMediaEvent> event;
  while (src::Succeeded(hr) && !stream && source->GetEvent(src::MF_EVENT_FLAG_NO_WAIT, event.Put()) == src::S_OK) {
    src::MediaEventType type = 0;
    event->GetType(&type);
    src::PROPVARIANT value;
    src::PropVariantInit(&value);
    if (type == src::MENewStream && event->GetValue(&value) == src::S_OK && value.vt == src::VT_UNKNOWN) {
      hr = value.punkVal->QueryInterface(src::IID_IMFMediaStream2, stream.PutVoid());
    }
    src::PropVariantClear(&value);
  }
  if (src::Failed(hr) || !stream) {
    std::fprintf(stderr, "the source would not start: hresult=0x%08" PRIX32 "\n", static_cast<std::uint32_t>(hr));
    if (source) source->Shutdown();
    return 6;
  }
  while (stream->GetEvent(src::MF_EVENT_FLAG_NO_WAIT, event.Put()) == src::S_OK) {
  }  // MEStreamStarted
  for (int i = 1; i <= options.frames; ++i) {
    PrintSample(i, stream->RequestSample(nullptr), stream.Get(), options.pixels);
  }
  source->Stop();
  source->Shutdown();
  activator->DetachObject();
  return 0;
}

}  // namespace
}  // namespace quarnelo::virtual_camera::harness

int main(int argc, char** argv) {
  using namespace quarnelo::virtual_camera::harness;
  Options options;
  if (!Parse(argc, argv, &options)) return Usage();
  return options.command == "read" ? RunRead(options) : RunRegistration(options);
}
