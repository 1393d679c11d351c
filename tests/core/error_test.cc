/*
 * Checks how errors are carried and described: Status and Result keep code, message and number
 * intact through moves and early returns, DescribeError turns them into text, and LastWin32Error
 * captures errno. The last check depends on the global operator new replaced at the end, which
 * overwrites errno on each allocation while a flag is up.
 */
#include "core/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

namespace quarnelo {
namespace {

TEST(StatusTest, DefaultIsSuccessAndAnyErrorIsFailure) {
  EXPECT_TRUE(Status().ok());
  const Status empty_error{Error()};  // all fields empty still means failure
  EXPECT_TRUE(empty_error.failed());
}

TEST(StatusTest, MoveCarriesTheErrorAndEmptiesTheSource) {
  Status source(Error("crypto.random", "Could not generate random bytes", 5));
  Status target(std::move(source));
  ASSERT_TRUE(target.failed());
  EXPECT_EQ(target.error().code, "crypto.random");
  EXPECT_EQ(target.error().message, "Could not generate random bytes");
  EXPECT_EQ(target.error().win32, 5u);
  // A moved-from Status stays a failure with empty fields, so a drained error cannot pass for
  // success.
  EXPECT_TRUE(source.failed());  // NOLINT(bugprone-use-after-move): the documented state
  EXPECT_TRUE(source.error().code.empty());
  EXPECT_TRUE(source.error().message.empty());

  Status assigned;
  assigned = std::move(target);
  EXPECT_TRUE(assigned.failed());
  EXPECT_EQ(assigned.error().code, "crypto.random");
}

TEST(ResultTest, HoldsValueOrErrorAndHandsTheErrorOnUnchanged) {
  Result<int> value = 7;
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);

  const auto inner = []() -> Result<int> { return Error("process.times", "Could not read", 3); };
  const auto outer = [&]() -> Result<std::string> {
    // On failure the macro returns the error from outer, although outer's value type differs from
    // inner's, and to_string is never reached.
    QUARNELO_ASSIGN_OR_RETURN(const int n, inner());
    return std::to_string(n);
  };
  Result<std::string> failed = outer();
  ASSERT_TRUE(failed.failed());
  EXPECT_EQ(failed.error().code, "process.times");
  EXPECT_EQ(failed.error().win32, 3u);
}

TEST(DescribeErrorTest, Table) {
  struct Case {
    const char* name;
    Error error;
    std::string expected;
  };
  // 0xC0000022 is 3221225506 unsigned; printed as a signed 32-bit number it would be -1073741790.
  const Case cases[] = {
      {"no code gives the message alone", Error("a.b", "Could not do it", 0), "Could not do it"},
      {"known errno adds its text", Error("a.b", "Could not open", ENOENT),
       "Could not open (win32=2: No such file or directory)"},
      {"unknown number ends with the number", Error("a.b", "Failed", 99999),
       "Failed (win32=99999)"},
      {"high bit set prints unsigned", Error("a.b", "Failed", 0xC0000022u),
       "Failed (win32=3221225506)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeError(c.error), c.expected);
  }
}

// Every allocation of this test program sets errno while the flag is up, as an allocator is free
// to: a LastWin32Error that built its strings before reading errno would report EDOM.
std::atomic<bool> g_allocation_clobbers_errno{false};

TEST(LastWin32ErrorTest, ReadsErrnoBeforeItAllocates) {
  const std::string code(500, 'c');  // long enough that copying them allocates
  const std::string message(500, 'm');
  // Raised after the strings are built and lowered before the checks, so that only the call under
  // test meets the altered errno. The result of open is kept in a bool because an assertion in
  // between might allocate.
  g_allocation_clobbers_errno = true;
  const bool failed = ::open("/nonexistent-folder/file", O_RDONLY) == -1;
  const Error error = LastWin32Error(code, message);
  g_allocation_clobbers_errno = false;
  ASSERT_TRUE(failed);
  EXPECT_EQ(error.win32, static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(error.code, code);
  EXPECT_EQ(error.message, message);
}

}  // namespace
}  // namespace quarnelo

// Replaces allocation for the whole program. malloc may return null for size 0, which would look
// like exhaustion, so it asks for 1 byte instead.
void* operator new(std::size_t size) {
  if (quarnelo::g_allocation_clobbers_errno.load()) errno = EDOM;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both forms of delete must hand it to free.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
