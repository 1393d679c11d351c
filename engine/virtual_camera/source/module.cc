#include "virtual_camera/source/module.h"

#include <atomic>

namespace quarnelo::virtual_camera::source {
namespace {

std::atomic<std::int32_t> g_module_locks{0};

}  // namespace

void ModuleAddRef() { g_module_locks.fetch_add(1, std::memory_order_relaxed); }

void ModuleRelease() {
  std::int32_t current = g_module_locks.load(std::memory_order_relaxed);
  while (current > 0 &&
         !g_module_locks.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
  }
}

std::int32_t ModuleLockCount() { return g_module_locks.load(std::memory_order_acquire); }

}  // namespace quarnelo::virtual_camera::source
