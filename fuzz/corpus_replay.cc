// Runs every seed of every fuzz target once, under the normal build's sanitizers, so a change
// that breaks a parser on a known input fails CI without a fuzzing run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace quarnelo::fuzz {
namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpusReplayTest, EveryTargetRunsEverySeed) {
  ASSERT_FALSE(Targets().empty());
  for (const Target& target : Targets()) {
    SCOPED_TRACE(target.name);
    const fs::path folder = fs::path(QUARNELO_FUZZ_CORPUS_DIR) / target.name;
    std::size_t seeds = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().filename().string());
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
      ++seeds;
    }
    EXPECT_FALSE(error) << error.message();
    EXPECT_GT(seeds, 0u) << "a target needs seeds in " << folder;
  }
}

}  // namespace
}  // namespace quarnelo::fuzz
