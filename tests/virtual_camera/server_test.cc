// The library's exports, class object, unload count and self-registration, loaded as the camera
// service loads it; and the engine's probe reading what registration wrote.
#include "virtual_camera/source/server.h"

#include <grp.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "camera_fixture.h"
#include "platform/registry_store.h"
#include "support/other_user.h"
#include "virtual_camera/source/media_source.h"
#include "virtual_camera/source_registration.h"

namespace quarnelo::virtual_camera::source {
namespace {

using test::LoadedLibrary;
using test::ScopedEnv;
using test::TempFolder;

// Matches no class the library serves, so asking for it has to end in CLASS_E_CLASSNOTAVAILABLE.
constexpr CLSID kOtherClsid{0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

// Reads in binary so embedded NULs and odd lengths survive. A missing file gives an empty string,
// which makes the caller's comparison fail instead of throwing.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Under the test root a registry key is a folder and each of its values is a file, so the tests
// can check keys and values with plain file calls.
std::string ServerKeyFolder(const std::string& root) { return root + "/" + kMediaSourceServerKey; }
std::string ClassKeyFolder(const std::string& root) { return root + "/" + kMediaSourceClassKey; }

TEST(CameraLibraryTest, ExportsOnlyTheFourEntryPoints) {
  // The -D switch lists the dynamic symbols and --defined-only drops the ones the library imports,
  // which leaves its exports.
  const std::string command = "nm -D --defined-only " + test::LibraryPath();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char type = 0;
    char name[256] = {};
    // A line reads "address type name". The address is matched but not stored, so a complete line
    // yields 2 conversions; anything else is skipped.
    if (std::sscanf(line, "%*s %c %255s", &type, name) == 2) names.insert(name);
  }
  // popen succeeds once the shell starts, even if nm is absent or fails. The exit status is what
  // shows that the list is complete.
  ASSERT_EQ(::pclose(pipe), 0);
  // Comparing whole sets fails on an extra export as well as on a missing one.
  EXPECT_EQ(names, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                          "DllUnregisterServer"}));
}

TEST(CameraLibraryTest, ClassObjectByClassAndInterface) {
  LoadedLibrary library;
  ASSERT_TRUE(library.loaded()) << ::dlerror();
  struct Case {
    const char* name;
    CLSID clsid;
    IID iid;
    HRESULT expected;
  };
  const Case cases[] = {
      {"factory", kMediaSourceClsid, IID_IClassFactory, S_OK},
      {"unknown", kMediaSourceClsid, IID_IUnknown, S_OK},
      {"interface the factory lacks", kMediaSourceClsid, IID_IMFAttributes, E_NOINTERFACE},
      {"another class", kOtherClsid, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Never dereferenced. A value that is neither null nor a real object tells an out pointer left
    // alone from one that was cleared.
    void* sentinel = reinterpret_cast<void*>(0x5);
    void* object = sentinel;
    EXPECT_EQ(library.get_class_object(c.clsid, c.iid, &object), c.expected);
    if (c.expected == S_OK) {
      ASSERT_NE(object, nullptr);
      // Gives back the reference the call handed out. Keeping it would make the can_unload_now
      // check after the loop return S_FALSE.
      static_cast<IUnknown*>(object)->Release();
    } else {
      // Another class leaves the out pointer untouched; a failed query clears it.
      EXPECT_EQ(object, c.expected == CLASS_E_CLASSNOTAVAILABLE ? sentinel : nullptr);
    }
  }
  EXPECT_EQ(library.get_class_object(kMediaSourceClsid, IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(library.can_unload_now(), S_OK);
}

TEST(CameraLibraryTest, CreateInstanceAndTheUnloadCount) {
  LoadedLibrary library;
  ASSERT_TRUE(library.loaded()) << ::dlerror();
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(library.get_class_object(kMediaSourceClsid, IID_IClassFactory, factory.PutVoid()), S_OK);
  EXPECT_EQ(library.can_unload_now(), S_FALSE);  // the class object is alive

  // Starts non-null so that the null check after the aggregation call proves the call cleared it.
  void* object = reinterpret_cast<void*>(0x5);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IMFActivate, nullptr), E_POINTER);
  // Any non-null outer object asks for aggregation; the factory itself serves as one here.
  EXPECT_EQ(factory->CreateInstance(factory.Get(), IID_IMFActivate, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  // The factory creates activators. A media source is reached through ActivateObject on one of
  // them, so asking for it here fails.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IMFMediaSourceEx, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);

  ComPtr<IMFActivate> first;
  ComPtr<IMFActivate> second;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IMFActivate, first.PutVoid()), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IMFActivate, second.PutVoid()), S_OK);
  EXPECT_NE(first.Get(), second.Get());
  // The factory goes first, so the S_FALSE that follows can come only from the two activators.
  factory.Reset();
  EXPECT_EQ(library.can_unload_now(), S_FALSE);  // activators are alive
  first.Reset();
  second.Reset();
  EXPECT_EQ(library.can_unload_now(), S_OK);

  ASSERT_EQ(library.get_class_object(kMediaSourceClsid, IID_IClassFactory, factory.PutVoid()), S_OK);
  EXPECT_EQ(factory->LockServer(1), S_OK);
  factory.Reset();
  EXPECT_EQ(library.can_unload_now(), S_FALSE);  // the server lock holds it
  ASSERT_EQ(library.get_class_object(kMediaSourceClsid, IID_IClassFactory, factory.PutVoid()), S_OK);
  // The lock was taken through a reference that has since been released and is undone through a
  // newly obtained one, so it must outlast the reference that took it.
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(factory->LockServer(0), S_OK);  // unmatched: ignored, the count stays at 0 ...
  factory.Reset();
  EXPECT_EQ(library.can_unload_now(), S_OK);
  ASSERT_EQ(library.get_class_object(kMediaSourceClsid, IID_IClassFactory, factory.PutVoid()), S_OK);
  factory.Reset();
  EXPECT_EQ(library.can_unload_now(), S_OK);  // ... so a later object still brings it back to 0
  EXPECT_EQ(library.Close(), 0);
}

TEST(CameraLibraryTest, RegisterAndUnregisterTwice) {
  TempFolder registry;
  // Points registration at the temporary folder. Locals are destroyed in reverse order, so the
  // library goes first, then the variable is restored, then the folder goes.
  ScopedEnv root("QUARNELO_REGISTRY_ROOT", registry.path());
  LoadedLibrary library;
  ASSERT_TRUE(library.loaded()) << ::dlerror();
  // The second round registers over existing keys, which must succeed and leave the same two
  // values.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(library.register_server(), S_OK);
    // Registration stores the resolved path, so links and relative parts in the test's own path
    // are resolved before comparing.
    const std::string path = std::filesystem::canonical(test::LibraryPath()).string();
    // The file named @.sz holds the key's unnamed default value, here the library path.
    EXPECT_EQ(FileBytes(ServerKeyFolder(registry.path()) + "/@.sz"), ToRegistryString(path));
    const std::string both = FileBytes(ServerKeyFolder(registry.path()) + "/ThreadingModel.sz");
    // Four letters and a terminating NUL at two bytes each make 10 bytes. The length is passed
    // explicitly because the string would otherwise end at the first NUL, after "B".
    EXPECT_EQ(both, std::string("B\0o\0t\0h\0\0\0", 10));
    // Counts the folder's entries: the default value and ThreadingModel, with nothing else left
    // beside them.
    const auto values = std::distance(std::filesystem::directory_iterator(ServerKeyFolder(registry.path())),
                                      std::filesystem::directory_iterator());
    EXPECT_EQ(values, 2);
    EXPECT_TRUE(IsSourceRegistered(registry.path()));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // In the second round the key is already gone, and unregistering still reports success.
    EXPECT_EQ(library.unregister_server(), S_OK);
    EXPECT_FALSE(std::filesystem::exists(ClassKeyFolder(registry.path())));
    EXPECT_FALSE(IsSourceRegistered(registry.path()));
  }
}

// A child process that drops root (as another account) cannot write the root-owned registry, nor
// can an ordinary user write a registry folder without write permission: access denied, nothing
// written.
TEST(CameraLibraryTest, RegistrationWithoutWriteAccessWritesNothing) {
  TempFolder registry;
  // Other accounts may enter and list the folder but not write to it, so a refusal in the child
  // comes from the write.
  ASSERT_EQ(::chmod(registry.path().c_str(), 0755), 0);
  ScopedEnv root("QUARNELO_REGISTRY_ROOT", registry.path());
  std::optional<quarnelo::test::OtherAccount> other;
  // Permission bits do not stop root, so root needs another account to become. For an ordinary
  // user, removing the write bits is enough.
  if (::geteuid() == 0) {
    other = quarnelo::test::OtherUser();
    if (!other) GTEST_SKIP() << "root cannot drop to another user: " << quarnelo::test::WhyNotRootForOtherUsers();
  } else {
    ASSERT_EQ(::chmod(registry.path().c_str(), 0555), 0);
  }
  // Dropping the account affects the whole process and cannot be undone, so it happens in a child
  // while the parent keeps its rights for checking and cleaning up.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: supplementary groups, then group, then user. Once the user id is dropped,
    // the process may no longer change its groups.
    if (other && (::setgroups(0, nullptr) != 0 || ::setresgid(other->gid, other->gid, other->gid) != 0 ||
                  ::setresuid(other->uid, other->uid, other->uid) != 0)) {
      ::_exit(90);
    }
    LoadedLibrary library;
    // Each exit code names the step that failed: 90 the account drop, 91 loading, 92 an unexpected
    // result. _exit runs no destructors, so the child does not delete the parent's temporary
    // folder.
    if (!library.loaded()) ::_exit(91);
    ::_exit(library.register_server() == MakeHresult(0x80070005) ? 0 : 92);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has meaning only if the child exited by itself; a crash would end it by signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::is_empty(registry.path()));
}

TEST(CameraLibraryTest, RegistrationFromAPathOf260UnitsWritesNothing) {
  TempFolder registry;
  TempFolder copies;
  ScopedEnv root("QUARNELO_REGISTRY_ROOT", registry.path());
  std::string folder = copies.path();
  const std::string file = "/quarnelo-virtual-camera-source.so";
  // Adds folders of at most 60 letters, keeping each name within file system limits. The slash is
  // not counted in length, so the total ends at 260 or 261. From a 20-character start and the
  // 34-character file name, the folder grows to 81, 142, 203 and 227, giving 261.
  while (folder.size() + file.size() < 260) {
    const std::size_t length = std::min<std::size_t>(60, 260 - folder.size() - file.size());
    folder += '/';
    folder.append(length, 'd');
  }
  ASSERT_GE(folder.size() + file.size(), 260u);
  std::filesystem::create_directories(folder);
  // Registration writes the path the library was loaded from, so a copy has to be loaded from the
  // long path.
  std::filesystem::copy_file(test::LibraryPath(), folder + file);
  LoadedLibrary library(folder + file);
  ASSERT_TRUE(library.loaded()) << ::dlerror();
  EXPECT_EQ(library.register_server(), MakeHresult(0x8007007A));
  EXPECT_TRUE(std::filesystem::is_empty(registry.path()));
}

// The engine's probe accepts only what registration writes.
TEST(SourceRegistrationProbeTest, RefusesWhatRegistrationNeverWrites) {
  TempFolder registry;
  TempFolder files;
  const std::string present = files.path() + "/present.so";
  // The temporary stream closes at the end of the statement, so the file exists before the first
  // probe. Its content is no library, yet the first case expects true: the probe does not try to
  // load it.
  std::ofstream(present) << "x";
  struct Case {
    const char* name;
    std::string bytes;         // written as the default string value, unless empty and !write
    bool write_string = true;  // false: the value exists only as another type
    bool expected;
  };
  // Text is stored in two-byte units. One extra byte therefore makes an odd length, cutting two
  // bytes removes exactly the terminating NUL, and two zero bytes are an empty but terminated
  // text.
  const Case cases[] = {
      {"the library's path", ToRegistryString(present), true, true},
      {"another value type only", ToRegistryString(present), false, false},
      {"empty text", std::string("\0\0", 2), true, false},
      {"no bytes", std::string(), true, false},
      {"odd length", ToRegistryString(present) + "x", true, false},
      {"no terminating NUL", ToRegistryString(present).substr(0, ToRegistryString(present).size() - 2), true, false},
      {"260 units", ToRegistryString(present + std::string(260, 'x')), true, false},
      {"dangling path", ToRegistryString(files.path() + "/missing.so"), true, false},
      {"a folder", ToRegistryString(files.path()), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's value; a leftover @.sz would otherwise answer for the case that
    // writes only @.bin.
    std::filesystem::remove_all(registry.path() + "/HKLM");
    ASSERT_TRUE(platform::CreateRegistryKey(registry.path(), kMediaSourceServerKey).ok());
    if (c.write_string) {
      ASSERT_TRUE(platform::WriteRegistryValue(registry.path(), kMediaSourceServerKey, "", c.bytes).ok());
    } else {
      // Written directly as a file, because this case needs the default value to exist under a
      // different type suffix and not as a string.
      std::ofstream(ServerKeyFolder(registry.path()) + "/@.bin") << c.bytes;
    }
    EXPECT_EQ(IsSourceRegistered(registry.path()), c.expected);
  }
  // Last case: no key at all, not merely a key without a usable value.
  std::filesystem::remove_all(registry.path() + "/HKLM");
  EXPECT_FALSE(IsSourceRegistered(registry.path()));
}

TEST(CameraLibraryTest, DlcloseAfterEveryObjectIsGone) {
  LoadedLibrary library;
  ASSERT_TRUE(library.loaded()) << ::dlerror();
  {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(library.get_class_object(kMediaSourceClsid, IID_IClassFactory, factory.PutVoid()), S_OK);
    ComPtr<IMFActivate> activator;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IMFActivate, activator.PutVoid()), S_OK);
    ComPtr<IMFAttributes> store;
    // The attribute was never set, so the query fails and store stays empty. The failed call must
    // not leave a reference behind, or the unload check below would fail.
    ASSERT_EQ(activator->GetUnknown(kMediaSourceClsid, IID_IMFAttributes, store.PutVoid()), MF_E_ATTRIBUTENOTFOUND);
  }
  EXPECT_EQ(library.can_unload_now(), S_OK);
  EXPECT_EQ(library.Close(), 0);
}

// Counts the events it is handed on the library's work-queue thread.
class CountingCallback final : public IMFAsyncCallback {
 public:
  // Keeps a plain pointer without a reference, so the generator must outlive the callback. The
  // test declares the source first, which destroys it last.
  explicit CountingCallback(IMFMediaEventGenerator* generator) : generator_(generator) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IMFAsyncCallback)) return E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Only counts and never deletes, since the object is not on the heap.
  ULONG Release() override { return --refs; }  // lives on the test's stack
  HRESULT GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT Invoke(IMFAsyncResult* result) override {
    ComPtr<IMFMediaEvent> event;
    // Only an event that was actually fetched counts; the smart pointer releases it on return. No
    // further BeginGetEvent follows, so one request yields at most one event.
    if (generator_->EndGetEvent(result, event.Put()) == S_OK) ++events;
    return S_OK;
  }
  // Starts at 1 for the test's own hold, so a return to 1 means the library has let go. Atomic
  // because the work-queue thread changes it while the test thread polls.
  std::atomic<ULONG> refs{1};
  std::atomic<int> events{0};

 private:
  IMFMediaEventGenerator* generator_;
};

// The library's work-queue thread ran a callback; once every object is gone the library may be
// unloaded, and unloading joins the thread (the sanitizer sees no leak and no stray thread).
TEST(CameraLibraryTest, DlcloseAfterTheWorkQueueRan) {
  test::FrameWriter writer(16, 9);
  ASSERT_TRUE(writer.ok());
  LoadedLibrary library;
  ASSERT_TRUE(library.loaded()) << ::dlerror();
  {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(library.get_class_object(kMediaSourceClsid, IID_IClassFactory, factory.PutVoid()), S_OK);
    ComPtr<IMFActivate> activator;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IMFActivate, activator.PutVoid()), S_OK);
    ComPtr<IMFMediaSourceEx> source;
    ASSERT_EQ(activator->ActivateObject(IID_IMFMediaSourceEx, source.PutVoid()), S_OK);
    CountingCallback callback(source.Get());
    ASSERT_EQ(source->BeginGetEvent(&callback, nullptr), S_OK);
    ASSERT_EQ(source->Stop(), S_OK);  // queues MESourceStopped for the callback
    // Waits up to 1000 times 2 ms, about two seconds, and stops as soon as the event arrives. On a
    // timeout the check below fails instead of the test hanging.
    for (int i = 0; i < 1000 && callback.events == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(callback.events, 1);
    ASSERT_EQ(source->Shutdown(), S_OK);
    // The event is counted inside Invoke, before the library has necessarily released the
    // callback. The test waits for that release because the callback disappears with this scope.
    for (int i = 0; i < 1000 && callback.refs != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(callback.refs, 1u);
    EXPECT_EQ(library.can_unload_now(), S_FALSE);  // objects still held here
  }
  // The work-queue thread may still be dropping its last references after the scope ends, so the
  // unload answer is polled instead of being checked once.
  for (int i = 0; i < 1000 && library.can_unload_now() != S_OK; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(library.can_unload_now(), S_OK);
  EXPECT_EQ(library.Close(), 0);
}

}  // namespace
}  // namespace quarnelo::virtual_camera::source
