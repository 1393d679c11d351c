/*
 * Hands a non-empty secret to the crash reporter even when the logger's redactor refuses it.
 */
#include "core/secrets.h"

#include "core/crash_reporter.h"
#include "core/logger.h"

namespace quarnelo {

void RegisterSecret(std::string_view secret) {
  if (secret.empty()) return;
  (void)Logger::Instance().redactor().RegisterSecret(secret);
  CrashReporter::Instance().RegisterSecret(secret);
}

}  // namespace quarnelo
