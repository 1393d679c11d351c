#include "platform/registry_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace quarnelo::platform {
namespace {

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (std::filesystem::temp_directory_path() /
             ("quarnelo-registry-store-" + std::to_string(::getpid())) / "nested")
                .string();
    std::filesystem::remove_all(std::filesystem::path(root_).parent_path());
  }
  void TearDown() override { std::filesystem::remove_all(std::filesystem::path(root_).parent_path()); }
  std::string root_;
};

TEST_F(RegistryStoreTest, WritesAndReadsValuesInTheirFiles) {
  const std::string bytes("{\0}\0\0\0", 6);
  ASSERT_TRUE(WriteRegistryValue(root_, "HKLM/Software/Classes/CLSID/{X}/InprocServer32", "", bytes).ok());
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ + "/HKLM/Software/Classes/CLSID/{X}/InprocServer32/@.sz"));
  auto read = ReadRegistryValue(root_, "HKLM/Software/Classes/CLSID/{X}/InprocServer32", "");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), bytes);

  ASSERT_TRUE(WriteRegistryValue(root_, "HKLM/Key", "Name", "ab").ok());
  ASSERT_TRUE(WriteRegistryValue(root_, "HKLM/Key", "Name", "cdef").ok());  // replaced whole
  EXPECT_EQ(ReadRegistryValue(root_, "HKLM/Key", "Name").value(), "cdef");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/HKLM/Key/Name.sz.tmp"));
}

TEST_F(RegistryStoreTest, RefusesWhatCouldLeaveTheRootOrIsNoValue) {
  struct Case {
    std::string key, name;
    std::string code;
    std::uint32_t win32;
  };
  const Case cases[] = {
      {"HKLM/../etc", "x", "registry.bad_key", EINVAL},
      {"..", "x", "registry.bad_key", EINVAL},
      {"HKLM//Key", "x", "registry.bad_key", EINVAL},
      {"/HKLM", "x", "registry.bad_key", EINVAL},
      {"HKLM/./Key", "x", "registry.bad_key", EINVAL},
      {"", "x", "registry.bad_key", EINVAL},
      {std::string("HKLM\0x", 6), "x", "registry.bad_key", EINVAL},
      {"HKLM", "a/b", "registry.bad_key", EINVAL},
      {"HKLM/Missing", "x", "registry.read", ENOENT},
      {"HKLM/Folder", "", "registry.read", EINVAL},  // "@.sz" is a folder here
  };
  ASSERT_TRUE(std::filesystem::create_directories(root_ + "/HKLM/Folder/@.sz"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.name);
    auto read = ReadRegistryValue(root_, c.key, c.name);
    ASSERT_TRUE(read.failed());
    EXPECT_EQ(read.error().code, c.code);
    EXPECT_EQ(read.error().win32, c.win32);
    if (c.code == "registry.bad_key") {
      const Status write = WriteRegistryValue(root_, c.key, c.name, "v");
      ASSERT_TRUE(write.failed());
      EXPECT_EQ(write.error().code, "registry.bad_key");
    }
  }
}

TEST_F(RegistryStoreTest, RootFromTheEnvironment) {
  ::setenv("QUARNELO_REGISTRY_ROOT", "/tmp/elsewhere", 1);
  EXPECT_EQ(RegistryRoot(), "/tmp/elsewhere");
  ::setenv("QUARNELO_REGISTRY_ROOT", "", 1);
  EXPECT_EQ(RegistryRoot(), "/var/lib/ZorviQuarnelo/registry");
  ::unsetenv("QUARNELO_REGISTRY_ROOT");
  EXPECT_EQ(RegistryRoot(), "/var/lib/ZorviQuarnelo/registry");
}

}  // namespace
}  // namespace quarnelo::platform
