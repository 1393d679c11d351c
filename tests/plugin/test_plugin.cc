// One plug-in source, built under several identifiers (see CMakeLists.txt), whose behaviour comes
// from its parameter text: each "<entry>=<action>" item makes that entry point misbehave.
//   entries: get_api, create, process, destroy
//   actions: fail, throw, sleep<ms>, crash (SIGSEGV), abort, exit (_exit 3), longerror (600 bytes
//            without a NUL, holding invalid UTF-8, then fail), report (fail with a text describing
//            the process: its descriptors, its process group and LD_PRELOAD)
// Without such items it copies the input to the output. Two more items let a test see where a
// host is without guessing by time: "entered=<path>" creates that file when process begins,
// "left=<path>" when its action has returned.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "quarnelo_plugin.h"

#ifndef TEST_PLUGIN_TABLE_ID
#error TEST_PLUGIN_TABLE_ID must name the identifier the table reports
#endif
#ifndef TEST_PLUGIN_ABI
#define TEST_PLUGIN_ABI 0
#endif

namespace {

std::string g_params;  // what create received; get_api reads the environment instead

std::string ActionFor(const std::string& params, const std::string& entry) {
  std::size_t start = 0;
  while (start <= params.size()) {
    std::size_t end = params.find('&', start);
    if (end == std::string::npos) end = params.size();
    const std::string item = params.substr(start, end - start);
    if (item.rfind(entry + "=", 0) == 0) return item.substr(entry.size() + 1);
    start = end + 1;
  }
  return {};
}

std::string DescribeProcess() {
  std::string text = "fds:";
  if (DIR* dir = ::opendir("/proc/self/fd"); dir != nullptr) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if (std::atoi(entry->d_name) == ::dirfd(dir)) continue;
      text += std::string(" ") + entry->d_name;
    }
    ::closedir(dir);
  }
  text += " pgid:" + std::to_string(::getpgrp()) + " pid:" + std::to_string(::getpid());
  text += std::string(" preload:") + (std::getenv("LD_PRELOAD") != nullptr ? "set" : "unset");
  return text;
}

// Runs the action; returns the result the entry point gives.
int32_t Act(const std::string& action, char* error, int32_t error_size) {
  if (action.empty()) return 0;
  if (action == "fail") {
    std::snprintf(error, static_cast<std::size_t>(error_size), "%s", "Test plugin failed on purpose");
    return 1;
  }
  if (action == "throw") throw std::runtime_error("thrown on purpose");
  if (action.rfind("sleep", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(action.c_str() + 5)));
    return 0;
  }
  if (action == "crash") ::raise(SIGSEGV);
  if (action == "abort") std::abort();
  if (action == "exit") ::_exit(3);
  if (action == "longerror") {
    std::memset(error, 'x', static_cast<std::size_t>(error_size));
    error[0] = '\xff';  // not UTF-8
    error[1] = '\xfe';
    return 1;
  }
  if (action == "report") {
    std::snprintf(error, static_cast<std::size_t>(error_size), "%s", DescribeProcess().c_str());
    return 1;
  }
  return 0;
}

extern "C" int32_t TestCreate(const char* params, void** instance, char* error, int32_t error_size) {
  g_params = params;
  const int32_t result = Act(ActionFor(g_params, "create"), error, error_size);
  if (result != 0) return result;
  *instance = &g_params;
  return 0;
}

extern "C" void TestDestroy(void*) {
  if (ActionFor(g_params, "destroy") == "throw") throw std::runtime_error("thrown on purpose");
}

void CreateMarker(const std::string& path) {
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

extern "C" int32_t TestProcess(void*, const quarnelo_video_frame* frame, char* error, int32_t error_size) {
  CreateMarker(ActionFor(g_params, "entered"));
  const int32_t result = Act(ActionFor(g_params, "process"), error, error_size);
  CreateMarker(ActionFor(g_params, "left"));
  if (result != 0) return result;
  for (uint32_t y = 0; y < frame->height; ++y) {
    std::memcpy(frame->output + y * frame->stride, frame->input + y * frame->stride, frame->width * 4u);
  }
  return 0;
}

}  // namespace

extern "C" QUARNELO_PLUGIN_EXPORT int32_t quarnelo_plugin_abi_version(void) { return TEST_PLUGIN_ABI; }

#ifndef TEST_PLUGIN_NO_GET_API
extern "C" QUARNELO_PLUGIN_EXPORT int32_t quarnelo_video_filter_get_api(int32_t, quarnelo_video_filter_api* api,
                                                                      char* error, int32_t error_size) {
  const char* behaviour = std::getenv("TEST_PLUGIN_GET_API");
  if (behaviour != nullptr) {
    const int32_t result = Act(behaviour, error, error_size);
    if (result != 0) return result;
  }
  api->struct_size = 48;
  api->abi_version = 0;
  api->id = TEST_PLUGIN_TABLE_ID;
  api->display_name = "Test plugin";
  api->create = TestCreate;
  api->destroy = TestDestroy;
#ifndef TEST_PLUGIN_INCOMPLETE
  api->process = TestProcess;
#endif
  return 0;
}
#endif
