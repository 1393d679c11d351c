// The fixture of the output manager's tests: a temporary folder for the recordings, a render device
// for the canvas, and a manager whose published lists and statistics are kept. Each test program
// adds its own Make, starting from Options() and ending in Create().
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/output_manager.h"
#include "support/fake_output_encoders.h"

namespace quarnelo::testing {

class OutputManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("quarnelo-outputs-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    auto device = platform::RenderDevice::Create({.band_count = 1});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
  }
  void TearDown() override {
    manager_.reset();
    std::filesystem::remove_all(root_);
  }

  // Recordings under the root, both callbacks kept, the fake encoders, and a monitor that only
  // reports when a test shortens its period.
  output::OutputManagerOptions Options(std::int64_t monitor_period_ms = 60'000) {
    output::OutputManagerOptions options;
    options.recordings_dir = (root_ / "recordings").string();
    options.on_outputs_changed = [this](const std::vector<output::OutputSnapshot>& snapshots) {
      std::lock_guard guard(mutex_);
      published_.push_back(snapshots);
    };
    options.on_output_stats = [this](const output::OutputSnapshot& snapshot) {
      std::lock_guard guard(mutex_);
      stats_.push_back(snapshot);
    };
    options.backends = encoders_.Backends();
    options.monitor_period_ms = monitor_period_ms;
    return options;
  }
  void Create(output::OutputManagerOptions options) {
    auto manager = output::OutputManager::Create(std::move(options));
    ASSERT_TRUE(manager.ok());
    manager_ = std::move(manager).value();
  }

  std::size_t PublishCount() {
    std::lock_guard guard(mutex_);
    return published_.size();
  }
  std::optional<output::OutputSnapshot> Listed(const std::string& id) {
    for (const output::OutputSnapshot& s : manager_->GetSnapshots()) {
      if (s.output_id == id) return s;
    }
    return std::nullopt;
  }

  std::filesystem::path root_;
  std::unique_ptr<platform::RenderDevice> device_;
  FakeOutputEncoders encoders_;
  std::mutex mutex_;
  std::vector<std::vector<output::OutputSnapshot>> published_;
  std::vector<output::OutputSnapshot> stats_;
  std::unique_ptr<output::OutputManager> manager_;
};

}  // namespace quarnelo::testing
