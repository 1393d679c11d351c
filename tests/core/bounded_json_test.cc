// JSON from outside the engine is refused while parsing when it nests deeper than the bound, so
// no value the engine copies, compares or writes out can recurse past it, and a wide text costs
// no more than its length.
#include "core/bounded_json.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quarnelo {
namespace {

std::string Arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string Objects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"k\":";
  text += "1";
  return text + std::string(levels, '}');
}

// `count` copies of `element` in an array, then `last` when given.
std::string Wide(std::string_view element, int count, std::string_view last = {}) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += element;
  }
  if (!last.empty()) (text += ',') += last;
  return text + "]";
}

// An object of `count` keys, each holding an empty object.
std::string ManyKeys(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":{}";
  }
  return text + "}";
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

// A parser that walks the parent container at the end of every object takes a time quadratic in
// the width: hours for the first case under the sanitizers, where the whole test takes a fraction
// of a second when the cost is linear.
TEST(BoundedJsonTest, WideTextsParseWhole) {
  struct Case {
    std::string name;
    std::string text;
    bool parses;
    std::size_t size;
  };
  const Case cases[] = {
      {"150,000 empty objects", Wide("{}", 150'000), true, 150'000},
      {"2,000 keys holding empty objects", ManyKeys(2'000), true, 2'000},
      {"2,000 empty arrays", Wide("[]", 2'000), true, 2'000},
      {"2,000 empty objects, then 65 levels", Wide("{}", 2'000, Arrays(kMaxJsonDepth)), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<nlohmann::json> value = ParseBoundedJson(c.text);
    ASSERT_EQ(value.has_value(), c.parses);
    if (value) {
      EXPECT_EQ(value->size(), c.size);
    }
  }
}

}  // namespace
}  // namespace quarnelo
