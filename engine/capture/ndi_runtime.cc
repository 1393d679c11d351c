/*
 * Builds the ordered list of library paths, opens the first that loads, resolves the entry points
 * from it and initialises it. Load returns an object in every case, so a caller tests available()
 * and reads the reason from Status(), never checking for null. The outcome is fixed once Load
 * returns, and the destructor undoes just the steps that succeeded.
 */
#include "capture/ndi_runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/logger.h"

namespace quarnelo::capture {
namespace {

constexpr std::size_t kMaxRuntimeDirBytes = 32768;
constexpr char kLibraryName[] = "libndi.so.6";
constexpr char kSystemCandidate[] = "/usr/local/lib/libndi.so.6";

template <typename Fn>
bool Resolve(void* library, const char* name, Fn* out) {
  void* symbol = ::dlsym(library, name);
  *out = reinterpret_cast<Fn>(symbol);
  return symbol != nullptr;
}

}  // namespace

std::vector<std::string> NdiRuntimeCandidates(const char* runtime_dir) {
  std::vector<std::string> candidates;
  // The leading slash also proves the string non-empty, which path.back() below needs. "/opt/ndi"
  // and "/opt/ndi/" both give "/opt/ndi/libndi.so.6"; a relative or empty value adds nothing.
  if (runtime_dir != nullptr && runtime_dir[0] == '/' && std::strlen(runtime_dir) < kMaxRuntimeDirBytes) {
    std::string path(runtime_dir);
    if (path.back() != '/') path += '/';
    candidates.push_back(path + kLibraryName);
  }
  // A runtime_dir of "/usr/local/lib" already produced this path, which is then listed once.
  if (std::find(candidates.begin(), candidates.end(), kSystemCandidate) == candidates.end()) {
    candidates.emplace_back(kSystemCandidate);
  }
  return candidates;
}

std::unique_ptr<NdiRuntime> NdiRuntime::Load(const std::vector<std::string>& candidates) {
  std::unique_ptr<NdiRuntime> runtime(new NdiRuntime);
  for (const std::string& candidate : candidates) {
    runtime->library_ = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The first library that opens decides the outcome: if it proves incomplete or does not
    // initialise, later candidates are not tried.
    if (runtime->library_ != nullptr) break;
  }
  if (runtime->library_ == nullptr) {
    runtime->detail_ = std::string(kNdiMissing);
    return runtime;
  }
  void* library = runtime->library_;
  ndi::InitializeFn initialize = nullptr;
  ndi::FindWaitFn find_wait = nullptr;
  const bool complete =
      Resolve(library, "NDIlib_initialize", &initialize) && Resolve(library, "NDIlib_destroy", &runtime->destroy_) &&
      Resolve(library, "NDIlib_find_create_v2", &runtime->find_create) &&
      Resolve(library, "NDIlib_find_destroy", &runtime->find_destroy) &&
      Resolve(library, "NDIlib_find_wait_for_sources", &find_wait) &&
      Resolve(library, "NDIlib_find_get_current_sources", &runtime->find_get_current_sources) &&
      Resolve(library, "NDIlib_recv_create_v3", &runtime->recv_create) &&
      Resolve(library, "NDIlib_recv_destroy", &runtime->recv_destroy) &&
      Resolve(library, "NDIlib_recv_capture_v2", &runtime->recv_capture) &&
      Resolve(library, "NDIlib_recv_free_video_v2", &runtime->recv_free_video) &&
      Resolve(library, "NDIlib_recv_free_audio_v2", &runtime->recv_free_audio);
  // initialize may only be called once every name has resolved, since the && chain stops at the
  // first missing one and leaves later pointers null.
  if (!complete) {
    runtime->detail_ = std::string(kNdiIncomplete);
  } else if (!initialize()) {
    runtime->detail_ = std::string(kNdiNoInitialise);
  } else {
    runtime->initialised_ = true;
    runtime->available_ = true;
    runtime->detail_ = std::string(kNdiLoaded);
    return runtime;
  }
  ::dlclose(library);
  // Cleared so that the destructor does not close the library again. Entry points already resolved
  // now point into a closed library, hence the rule to use them only while available().
  runtime->library_ = nullptr;
  return runtime;
}

NdiRuntime::~NdiRuntime() {
  // The library's own teardown has to run before dlclose, while its code is still mapped.
  if (initialised_ && destroy_ != nullptr) destroy_();
  if (library_ != nullptr) ::dlclose(library_);
}

NdiRuntime& NdiRuntime::Instance() {
  // Never destroyed: receive threads of sources still being torn down at exit may use it.
  static NdiRuntime* runtime = Load(NdiRuntimeCandidates(std::getenv("NDI_RUNTIME_DIR_V6"))).release();
  return *runtime;
}

NdiRuntimeStatus GetNdiRuntimeStatus() { return NdiRuntime::Instance().Status(); }

}  // namespace quarnelo::capture
