#include "core/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

TEST(LastWin32ErrorTest, CarriesErrnoOfTheFailedCall) {
  ASSERT_EQ(::open("/nonexistent-folder/file", O_RDONLY), -1);
  // Long strings allocate; the number must still be the one of the failed call.
  const Error error = LastWin32Error(std::string(500, 'c'), std::string(500, 'm'));
  EXPECT_EQ(error.win32, static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(error.code.size(), 500u);
}

}  // namespace
}  // namespace quarnelo
