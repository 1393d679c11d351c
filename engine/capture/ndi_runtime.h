// The optional NDI 6 runtime, loaded at run time: libndi.so.6 from "$NDI_RUNTIME_DIR_V6" (only
// when that is an absolute path shorter than 32,768 bytes) and then from /usr/local/lib, never by
// bare name, so the library search path plays no part. Its absence, an incomplete library or one
// that cannot initialise is a status text, never a failure of the engine.
//
// The process has one runtime (`NdiRuntime::Instance`), loaded on first use; the outcome of that
// load stands for the life of the process. Tests load runtimes of their own from given paths.
//
// Thread-safety: Instance's creation is thread-safe; a loaded runtime is constant, and its entry
// points may be called from any thread as the SDK allows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture/ndi_sdk.h"

namespace quarnelo::capture {

inline constexpr std::string_view kNdiLoaded = "NDI 6 Runtime loaded";
inline constexpr std::string_view kNdiMissing = "Install the NDI 6 Runtime to discover and receive NDI sources";
inline constexpr std::string_view kNdiIncomplete = "The installed NDI runtime is incomplete or incompatible";
inline constexpr std::string_view kNdiNoInitialise = "The installed NDI runtime could not initialise on this computer";

struct NdiRuntimeStatus {
  bool available = false;
  std::string detail;
};

// The library paths to try, in order, without duplicates. `runtime_dir` is the value of
// NDI_RUNTIME_DIR_V6 (null when unset).
[[nodiscard]] std::vector<std::string> NdiRuntimeCandidates(const char* runtime_dir);

class NdiRuntime {
 public:
  // The process's runtime, loaded from NdiRuntimeCandidates(getenv("NDI_RUNTIME_DIR_V6")).
  static NdiRuntime& Instance();
  // A runtime loaded from the first of `candidates` that opens (dlopen, RTLD_NOW | RTLD_LOCAL).
  [[nodiscard]] static std::unique_ptr<NdiRuntime> Load(const std::vector<std::string>& candidates);

  // NDIlib_destroy when initialised, then the library is closed.
  ~NdiRuntime();
  NdiRuntime(const NdiRuntime&) = delete;
  NdiRuntime& operator=(const NdiRuntime&) = delete;

  [[nodiscard]] NdiRuntimeStatus Status() const { return {available_, detail_}; }
  [[nodiscard]] bool available() const { return available_; }

  // Valid only while available().
  ndi::FindCreateFn find_create = nullptr;
  ndi::FindDestroyFn find_destroy = nullptr;
  ndi::FindSourcesFn find_get_current_sources = nullptr;
  ndi::RecvCreateFn recv_create = nullptr;
  ndi::RecvDestroyFn recv_destroy = nullptr;
  ndi::RecvCaptureFn recv_capture = nullptr;
  ndi::RecvFreeVideoFn recv_free_video = nullptr;
  ndi::RecvFreeAudioFn recv_free_audio = nullptr;

 private:
  NdiRuntime() = default;
  void* library_ = nullptr;
  bool initialised_ = false;
  bool available_ = false;
  std::string detail_;
  ndi::DestroyFn destroy_ = nullptr;
};

// NdiRuntime::Instance().Status(), loading the runtime on the first call.
[[nodiscard]] NdiRuntimeStatus GetNdiRuntimeStatus();

}  // namespace quarnelo::capture
