// Scrubbing secrets out of a written dump, including the pieces of a secret that the edges of a
// dumped stack range cut off.
#include "platform/crash_dump.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace quarnelo::platform {
namespace {

const std::string kSecret = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes

template <typename T>
void Put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A dump of the documented layout whose only memory is `stack`, followed by a maps stream.
std::string DumpWithStack(const std::string& stack) {
  std::string dump = "QRNLDMP1";
  for (std::uint32_t value : {1u, 32u, 0u, 2u, 1u, 1u}) Put(dump, value);
  Put(dump, std::uint32_t{3});
  Put(dump, std::uint32_t{0});
  Put(dump, std::uint64_t{stack.size() + 8});
  Put(dump, std::uint64_t{0x7ffd0000});
  dump += stack;
  const std::string maps = kSecret.substr(0, 12);  // not memory: a cut-off prefix stays
  Put(dump, std::uint32_t{4});
  Put(dump, std::uint32_t{0});
  Put(dump, std::uint64_t{maps.size()});
  return dump + maps;
}

// Writes `bytes` to a fresh file, scrubs it and reads it back.
bool Scrub(std::string& bytes) {
  char path[] = "/tmp/quarnelo-dump-XXXXXX";
  UniqueFd fd(::mkstemp(path));
  EXPECT_TRUE(fd.valid());
  ::unlink(path);
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const std::vector<std::string> patterns = {kSecret};
  const bool clean = OverwritePatternsInFile(fd.get(), patterns);
  EXPECT_EQ(::pread(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return clean;
}

TEST(OverwritePatternsInFileTest, SecretsCutOffByAStackRangeAreZeroedDownToEightBytes) {
  const std::string middle(64, 'm');
  struct Case {
    const char* name;
    std::string head;  // the stack range's first bytes
    std::string tail;  // its last bytes
    bool head_zeroed;
    bool tail_zeroed;
  };
  const Case cases[] = {
      {"whole secret inside", kSecret, kSecret, true, true},
      {"longest fragments", kSecret.substr(1), kSecret.substr(0, 31), true, true},
      {"eight bytes", kSecret.substr(24), kSecret.substr(0, 8), true, true},
      {"seven bytes stay", kSecret.substr(25), kSecret.substr(0, 7), false, false},
      {"not a fragment of the secret", "zyxwvutsrqponm", "ZYXWVUTSRQPONM", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = DumpWithStack(c.head + middle + c.tail);
    const std::size_t stack = 32 + 16 + 8;
    EXPECT_TRUE(Scrub(bytes));
    EXPECT_EQ(bytes.substr(stack, c.head.size()),
              c.head_zeroed ? std::string(c.head.size(), '\0') : c.head);
    EXPECT_EQ(bytes.substr(stack + c.head.size(), middle.size()), middle);
    EXPECT_EQ(bytes.substr(stack + c.head.size() + middle.size(), c.tail.size()),
              c.tail_zeroed ? std::string(c.tail.size(), '\0') : c.tail);
    EXPECT_EQ(bytes.substr(bytes.size() - 12), kSecret.substr(0, 12));
  }
}

}  // namespace
}  // namespace quarnelo::platform
