// Protected blobs as a file may hold them. The input edits a valid blob (pairs of position and
// byte, after a first byte that cuts it short): an edited blob must be refused, an unchanged one
// must give the plaintext back. A first byte of 0xFF instead unprotects the rest as it is.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/crypto.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnelo;
  fuzz::UseScratchKeyFolder();
  if (size == 0) return 0;
  constexpr std::string_view kPlain = "fuzzing plaintext";
  const Bytes entropy = {1, 2, 3};
  if (data[0] == 0xFF) {
    (void)DpapiUnprotect(ByteSpan(data + 1, size - 1), entropy);
    return 0;
  }
  static const Bytes original = [&] {
    auto blob = DpapiProtect(AsBytes(kPlain), "fuzz", entropy);
    if (blob.failed()) fuzz::Fail();
    return std::move(blob).value();
  }();
  Bytes blob = original;
  if (data[0] < blob.size()) blob.resize(blob.size() - data[0]);
  for (std::size_t i = 1; i + 1 < size; i += 2) blob[data[i] % blob.size()] = data[i + 1];
  auto plain = DpapiUnprotect(blob, entropy);
  if (blob == original) {
    if (plain.failed() || Bytes(kPlain.begin(), kPlain.end()) != *plain) fuzz::Fail();
  } else if (plain.ok()) {
    fuzz::Fail();
  }
  return 0;
}
