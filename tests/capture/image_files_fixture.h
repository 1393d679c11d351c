// A folder of the test's own for the image files it writes, removed after the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarnelo::test {

class ImageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by the suite and the process, so parallel test processes never share one.
    dir_ = std::filesystem::temp_directory_path() /
           ("quarnelo-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
            "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::filesystem::path dir_;
};

}  // namespace quarnelo::test
