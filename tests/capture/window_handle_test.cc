/*
 * Checks how an id made of a kind prefix and a hexadecimal number becomes a 64-bit handle. One
 * table runs the general parser against the kind the caller expects, with the accepted spellings
 * first and the refused ones after them, and the last calls try the two functions that take no
 * kind because each accepts a single one.
 */
#include "capture/window_handle.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnelo::capture {
namespace {

TEST(WindowHandleTest, ParsesHandlesOfTheExpectedKind) {
  struct Case {
    std::string id;
    SourceKind expected;
    bool ok;
    std::uint64_t handle;
  };
  const Case cases[] = {
      {"window:0x1a2B", kSourceKindWindow, true, 0x1A2B},
      {"window:1A2B", kSourceKindWindow, true, 0x1A2B},
      {"window:0X0", kSourceKindWindow, true, 0},
      {"game:0xffffffffffffffff", kSourceKindGame, true, ~0ull},
      {"window:0000000000000000001", kSourceKindWindow, true, 1},  // leading zeros still fit
      {"window:10000000000000000", kSourceKindWindow, false, 0},   // 17 significant digits
      {"window:0x", kSourceKindWindow, false, 0},  // the prefix is not skipped at length two
      {"window:0x12g", kSourceKindWindow, false, 0},
      {"window:0x-1", kSourceKindWindow, false, 0},
      {"window: 12", kSourceKindWindow, false, 0},
      {"game:0x12", kSourceKindWindow, false, 0},
      {"window:0x12", kSourceKindGame, false, 0},
      {"Window:0x12", kSourceKindWindow, false, 0},
      {"window:", kSourceKindWindow, false, 0},
      {"0x12", kSourceKindWindow, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // 77 is not the handle of any case, so a parser that writes its output before refusing the id
    // is caught.
    std::uint64_t handle = 77;
    EXPECT_EQ(ParseWindowHandle(c.id, c.expected, &handle), c.ok);
    EXPECT_EQ(handle, c.ok ? c.handle : 77u);
  }
  std::uint64_t handle = 0;
  EXPECT_TRUE(ParseWindowSourceHandle("window:0x2a", &handle));
  EXPECT_EQ(handle, 0x2Au);
  EXPECT_FALSE(ParseWindowSourceHandle("game:0x2a", &handle));
  EXPECT_TRUE(ParseGameSourceHandle("game:0x2a", &handle));
}

}  // namespace
}  // namespace quarnelo::capture
