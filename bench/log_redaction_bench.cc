// Cost of keeping secrets out of a log record: every record's message and fields pass through
// the redactor, so this runs once per log line on every thread that logs.
#include <benchmark/benchmark.h>

#include <string>

#include "core/log_redactor.h"

namespace {

void BM_RedactText(benchmark::State& state) {
  quarnelo::LogRedactor redactor;
  for (int i = 0; i < state.range(0); ++i) {
    redactor.RegisterSecret("secret-token-" + std::to_string(i) + "-0123456789abcdef");
  }
  const std::string text =
      "Client connected from session 7 with version quarnelo-shell 0.1.0 and workspace "
      "4f0c8a1b2c3d4e5f60718293a4b5c6d7";
  for (auto _ : state) benchmark::DoNotOptimize(redactor.RedactText(text));
}
BENCHMARK(BM_RedactText)->Arg(0)->Arg(3)->Arg(16);

void BM_RedactFields(benchmark::State& state) {
  quarnelo::LogRedactor redactor;
  redactor.RegisterSecret("secret-token-0123456789abcdef");
  const nlohmann::ordered_json fields = {
      {"session_id", 7},
      {"client_app_version", "quarnelo-shell 0.1.0"},
      {"session_token", "secret-token-0123456789abcdef"},
      {"nested", {{"stream_key", "live_abc"}, {"url", "rtmp://127.0.0.1/live"}}}};
  for (auto _ : state) benchmark::DoNotOptimize(quarnelo::RedactFields(redactor, fields));
}
BENCHMARK(BM_RedactFields);

}  // namespace
