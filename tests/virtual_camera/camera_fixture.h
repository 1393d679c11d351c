// Helpers of the camera tests: a temporary folder, an environment variable set for one test, the
// library loaded with dlopen, and an in-test writer of the engine's frame texture.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/shared_memory.h"
#include "platform/shared_texture.h"
#include "support/programs.h"
#include "virtual_camera/source/shared_frame.h"
#include "virtual_camera/source/source_interfaces.h"

namespace quarnelo::virtual_camera::test {

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/quarnelo-camera-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Each test program publishes a frame texture of its own name (see FixedSharedFrameTextureName), so
// test programs running side by side never share one; children and started programs inherit it.
inline const bool kOwnFrameTextureName = [] {
  const std::string name = "Global\\quarnelo-test-frame-" + std::to_string(::getpid());
  ::setenv("QUARNELO_TEST_CAMERA_FRAME_NAME", name.c_str(), 1);
  return true;
}();

inline std::string LibraryPath() { return quarnelo::test::ProgramPath("quarnelo-virtual-camera-source.so"); }

// The library loaded with dlopen, with its four exports.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const std::string& path = LibraryPath()) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    get_class_object = reinterpret_cast<source::DllGetClassObjectFn>(::dlsym(handle_, "DllGetClassObject"));
    can_unload_now = reinterpret_cast<source::DllCanUnloadNowFn>(::dlsym(handle_, "DllCanUnloadNow"));
    register_server = reinterpret_cast<source::DllRegisterServerFn>(::dlsym(handle_, "DllRegisterServer"));
    unregister_server = reinterpret_cast<source::DllUnregisterServerFn>(::dlsym(handle_, "DllUnregisterServer"));
  }
  ~LoadedLibrary() { Close(); }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr && get_class_object && can_unload_now && register_server && unregister_server; }
  int Close() {
    if (handle_ == nullptr) return 0;
    const int rc = ::dlclose(handle_);
    handle_ = nullptr;
    return rc;
  }

  source::DllGetClassObjectFn get_class_object = nullptr;
  source::DllCanUnloadNowFn can_unload_now = nullptr;
  source::DllRegisterServerFn register_server = nullptr;
  source::DllUnregisterServerFn unregister_server = nullptr;

 private:
  void* handle_ = nullptr;
};

// The engine's side of the frame channel, in the test: creates the named texture (removing one a
// crashed run left) and writes frames of one colour by the writer protocol.
class FrameWriter {
 public:
  static void RemoveLeftover() {
    const std::string name = platform::SharedMemoryObjectName(FixedSharedFrameTextureName());
    ::shm_unlink(name.c_str());
  }

  FrameWriter(std::uint32_t width, std::uint32_t height) {
    RemoveLeftover();
    auto created = platform::SharedTexture::Create(FixedSharedFrameTextureName(), width, height);
    if (created.ok()) texture_.emplace(std::move(created).value());
  }
  ~FrameWriter() { Remove(); }
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  bool ok() const { return texture_.has_value(); }
  platform::SharedTexture& texture() { return *texture_; }

  // Acquire key 0 without waiting, fill with `bgra`, release key 1. False when the slot is busy.
  bool Write(std::uint32_t bgra) {
    auto acquired = texture_->Acquire(0, 0);
    if (acquired.failed() || *acquired == platform::KeyedMutexAcquire::kTimeout) return false;
    auto* pixels = reinterpret_cast<std::uint32_t*>(texture_->pixels());
    const std::size_t count = static_cast<std::size_t>(texture_->width()) * texture_->height();
    for (std::size_t i = 0; i < count; ++i) pixels[i] = bgra;
    return texture_->Release(1).ok();
  }

  void Remove() {
    if (texture_) {
      (void)texture_->Unlink();
      texture_.reset();
    }
  }

 private:
  std::optional<platform::SharedTexture> texture_;
};

}  // namespace quarnelo::virtual_camera::test
