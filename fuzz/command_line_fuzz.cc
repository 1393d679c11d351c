// The engine's command line; the input's NUL bytes separate the arguments.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/command_line.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> arguments = quarnelo::fuzz::SplitAtNul(data, size);
  std::vector<const char*> argv = {"quarnelo-engine"};
  // The pointers borrow from `arguments`, which must stay unchanged while argv is used.
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  // The closing null follows the convention for main and is left out of the count passed below.
  argv.push_back(nullptr);
  (void)quarnelo::ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
  std::uint64_t value = 0;
  // front() is valid even for empty input, as SplitAtNul returns at least one piece.
  if (quarnelo::ParseUnsignedDecimal(arguments.front(), 32, &value) && value > 0xFFFFFFFFu) {
    quarnelo::fuzz::Fail();
  }
  return 0;
}
