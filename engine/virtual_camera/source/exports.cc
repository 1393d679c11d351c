// The four exports of the camera media source library; nothing else leaves it (exports.map).
#include "virtual_camera/source/server.h"

using quarnelo::virtual_camera::source::CLSID;
using quarnelo::virtual_camera::source::HRESULT;
using quarnelo::virtual_camera::source::IID;

extern "C" {

// C linkage keeps the name unmangled, so a loader can look it up by its plain text, and the
// attribute exports it even when the build hides symbols by default. The references in the
// signature cross the boundary as plain pointers.
__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid,
                                                                  void** object) {
  return quarnelo::virtual_camera::source::GetClassObject(clsid, iid, object);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return quarnelo::virtual_camera::source::CanUnloadNow();
}

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return quarnelo::virtual_camera::source::RegisterServer();
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return quarnelo::virtual_camera::source::UnregisterServer();
}

}  // extern "C"
