// The bootstrap payload text a launcher hands the engine.
#include <cstddef>
#include <cstdint>

#include "app/bootstrap.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarnelo::fuzz::UseScratchKeyFolder();
  auto payload = quarnelo::ParseBootstrapPayload(quarnelo::fuzz::AsText(data, size));
  // Refusing the input is a fine outcome, but an accepted payload must carry a session token of
  // exactly 32 characters; 31 or 33 stops the run.
  if (payload.ok() && payload->session_token.size() != 32) quarnelo::fuzz::Fail();
  (void)quarnelo::IsBootstrapFileName(quarnelo::fuzz::AsText(data, size));
  return 0;
}
