// Log redaction of texts and record fields. The input, cut at NUL bytes: secrets to register,
// then the text (and, when it is JSON, the fields) to redact.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/log_redactor.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnelo;
  std::vector<std::string> pieces = fuzz::SplitAtNul(data, size);
  const std::string text = pieces.back();
  pieces.pop_back();
  LogRedactor redactor;
  for (const std::string& secret : pieces) (void)redactor.RegisterSecret(secret);
  (void)redactor.RedactText(text);
  const auto fields = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!fields.is_discarded()) (void)RedactFields(redactor, fields);
  return 0;
}
