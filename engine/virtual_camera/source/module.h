// The library's count of live objects and server locks, which decides whether it may be unloaded.
//
// Every COM object of the library holds one ModuleLock for its lifetime; LockServer adds and takes
// away one. The count never goes below 0: an unmatched unlock is ignored.
//
// Thread-safety: atomic; any thread.
#pragma once

#include <cstdint>

namespace quarnelo::virtual_camera::source {

void ModuleAddRef();
void ModuleRelease();
[[nodiscard]] std::int32_t ModuleLockCount();

class ModuleLock {
 public:
  ModuleLock() { ModuleAddRef(); }
  ~ModuleLock() { ModuleRelease(); }
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;
};

}  // namespace quarnelo::virtual_camera::source
