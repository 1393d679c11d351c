// A process that installs the crash reporter and then crashes on purpose, for
// crash_reporter_test. Usage:
//   crash_child <folder> <mode> [--secret S]... [--short-secret] [--reinstall]
//               [--context-bytes N] [--signal N] [--core] [--no-reporter]
// --core lifts the core-size limit and works in <folder>, where the kernel would write "core";
// --no-reporter installs no reporter and only makes the process non-dumpable, as the engine does
// first thing.
// Modes: null (null-pointer write on the main thread, with the secrets copied onto its stack as
// "MARK8:" + secret and as UTF-16 "MARKW:" + secret), abort, exception (uncaught), fpe (integer
// division by zero), overflow-thread (stack overflow on a thread started by StartThread), raise
// (sends itself the --signal number).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crash_reporter.h"
#include "core/text.h"
#include "platform/crash_signals.h"
#include "platform/thread.h"

namespace {

using quarnelo::CrashReporter;

[[gnu::noinline, gnu::no_sanitize("undefined")]] void WriteThroughNull(volatile int* target) {
  *target = 1;
}

// Keeps both forms of every secret in this frame, then faults with them on the stack.
[[gnu::noinline]] void CrashWithSecretsOnStack(const std::vector<std::string>& secrets) {
  volatile char narrow[4][128] = {};
  volatile char16_t wide[4][128] = {};
  for (std::size_t s = 0; s < secrets.size() && s < 4; ++s) {
    const std::string marked = "MARK8:" + secrets[s];
    const std::u16string wide_marked = u"MARKW:" + quarnelo::Utf8ToWide(secrets[s]);
    for (std::size_t i = 0; i < marked.size() && i < 127; ++i) narrow[s][i] = marked[i];
    for (std::size_t i = 0; i < wide_marked.size() && i < 127; ++i) wide[s][i] = wide_marked[i];
  }
  WriteThroughNull(nullptr);
  (void)narrow[0][0];
  (void)wide[0][0];
}

// As CrashWithSecretsOnStack, but ends by sending itself `signal_number`.
[[gnu::noinline]] void CrashWithSecretsOnStackBy(const std::vector<std::string>& secrets,
                                                 int signal_number) {
  volatile char narrow[4][128] = {};
  for (std::size_t s = 0; s < secrets.size() && s < 4; ++s) {
    const std::string marked = "MARK8:" + secrets[s];
    for (std::size_t i = 0; i < marked.size() && i < 127; ++i) narrow[s][i] = marked[i];
  }
  ::raise(signal_number);
  (void)narrow[0][0];
}

[[gnu::noinline, gnu::no_sanitize("undefined")]] int Divide(int a, int b) {
  volatile int numerator = a;
  volatile int denominator = b;
  return numerator / denominator;
}

// Recurses until the stack runs out; `limit` is never reached (the compiler cannot know that).
[[gnu::noinline]] int Recurse(int depth, int limit) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  frame[sizeof(frame) - 1] = frame[0];
  if (depth == limit) return 0;
  return Recurse(depth + 1, limit) + frame[depth % sizeof(frame)];
}

int Fail(const char* what) {
  std::fprintf(stderr, "crash_child: %s\n", what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Fail("usage: crash_child <folder> <mode> [options]");
  const std::string folder = argv[1];
  const std::string mode = argv[2];
  std::vector<std::string> secrets;
  bool short_secret = false;
  bool reinstall = false;
  std::size_t context_bytes = 0;
  int signal_number = 0;
  bool core = false;
  bool no_reporter = false;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--secret" && i + 1 < argc) {
      secrets.push_back(argv[++i]);
    } else if (option == "--short-secret") {
      short_secret = true;
    } else if (option == "--reinstall") {
      reinstall = true;
    } else if (option == "--context-bytes" && i + 1 < argc) {
      context_bytes = std::strtoul(argv[++i], nullptr, 10);
    } else if (option == "--signal" && i + 1 < argc) {
      signal_number = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    } else if (option == "--core") {
      core = true;
    } else if (option == "--no-reporter") {
      no_reporter = true;
    } else {
      return Fail("unknown option");
    }
  }

  if (core) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_CORE, &unlimited) != 0 || ::chdir(folder.c_str()) != 0) {
      return Fail("cannot allow core files");
    }
  }
  if (no_reporter) {
    quarnelo::platform::MakeProcessNonDumpable();
    ::raise(signal_number);
    return Fail("still alive");
  }
  auto main_stack = quarnelo::platform::AlternateSignalStack::Install();
  if (main_stack.failed()) return Fail("no alternate signal stack");
  CrashReporter& reporter = CrashReporter::Instance();
  if (reporter.Install(folder, "engine").failed()) return Fail("install failed");
  if (short_secret) reporter.RegisterSecret("12345");
  if (reinstall && reporter.Install(folder, "engine").failed()) return Fail("reinstall failed");
  for (const std::string& secret : secrets) reporter.RegisterSecret(secret);
  std::string context;
  for (std::size_t i = 0; i < context_bytes; ++i) context.push_back(static_cast<char>('a' + i % 26));
  reporter.SetContext(context);

  if (mode == "null") {
    CrashWithSecretsOnStack(secrets);
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "exception") {
    throw std::runtime_error("nobody catches this");
  } else if (mode == "fpe") {
    return Divide(1, 0);
  } else if (mode == "raise") {
    CrashWithSecretsOnStackBy(secrets, signal_number);
  } else if (mode == "overflow-thread") {
    auto thread = quarnelo::platform::StartThread("overflow", [] { Recurse(0, -1); });
    if (thread.failed()) return Fail("thread did not start");
    thread.value().join();
  } else {
    return Fail("unknown mode");
  }
  return Fail("still alive");
}
