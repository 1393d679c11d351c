// JSON from outside the engine is refused while parsing when it nests deeper than the bound, so
// no value the engine copies, compares or writes out can recurse past it.
#include "core/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnelo {
namespace {

std::string Arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string Objects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"k\":";
  text += "1";
  return text + std::string(levels, '}');
}

TEST(BoundedJsonTest, NestingUpToTheBoundParsesAndDeeperIsRefused) {
  struct Case {
    std::string name;
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {"a scalar", "7", true},
      {"64 arrays", Arrays(kMaxJsonDepth), true},
      {"64 objects", Objects(kMaxJsonDepth), true},
      {"64 levels, mixed, with siblings",
       "[{\"a\":" + Arrays(kMaxJsonDepth - 2) + ",\"b\":[1,2]}," + Arrays(kMaxJsonDepth - 1) + "]",
       true},
      {"65 arrays", Arrays(kMaxJsonDepth + 1), false},
      {"65 objects", Objects(kMaxJsonDepth + 1), false},
      {"an empty container at level 65", "{\"a\":" + Arrays(kMaxJsonDepth) + "}", false},
      // Parsed in linear time and memory and never built: copying it would end the process.
      {"300,000 arrays", Arrays(300'000), false},
      {"300,000 arrays, unterminated", std::string(300'000, '['), false},
      {"not JSON", "{\"a\":", false},
      {"a comment", "[1] // note", false},
      {"invalid UTF-8", "\"\xC3\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<nlohmann::json> value = ParseBoundedJson(c.text);
    ASSERT_EQ(value.has_value(), c.parses);
    if (value) {
      EXPECT_EQ(nlohmann::json::parse(value->dump()), *value);
    }
  }
}

}  // namespace
}  // namespace quarnelo
