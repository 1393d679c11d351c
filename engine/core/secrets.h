// One place that hands a secret to both of the engine's outlets that could otherwise reveal it:
// the logger's redactor and the crash reporter.
//
// Thread-safety: callable from any thread (both registries lock).
#pragma once

#include <string_view>

namespace quarnelo {

// Registers `secret` with the logger's redactor and the crash reporter. An empty secret is
// ignored. A secret of 1 to 7 bytes is refused by the redactor and turns crash dumps off: a secret
// that cannot be redacted must not reach a dump.
void RegisterSecret(std::string_view secret);

}  // namespace quarnelo
