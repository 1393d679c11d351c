// quarnelo-engine: prepares the data folders and the crash reporter, parses the command line,
// answers --help and argument errors itself, and otherwise runs the one EngineApplication, whose
// result becomes the exit code the desktop shell reads.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "app/command_line.h"
#include "app/console_signals.h"
#include "app/engine_application.h"
#include "core/crash_reporter.h"
#include "core/paths.h"
#include "core/shutdown_signal.h"
#include "platform/crash_signals.h"
#include "platform/thread.h"

namespace {

// Read by the console-signal watcher; set before the watcher may use it and cleared before the
// application is destroyed.
std::atomic<quarnelo::EngineApplication*> g_application{nullptr};

// The console-control handler: every console signal asks for a shutdown by the user; the first
// request wins, so later signals change nothing. A signal with no application is still handled.
bool ConsoleControlHandler(int signal_number) {
  switch (signal_number) {
    case SIGINT:
    case SIGTERM:
    case SIGHUP:
    case SIGQUIT:
      if (quarnelo::EngineApplication* app = g_application.load()) {
        app->RequestShutdown(quarnelo::kShutdownReasonUserRequest);
      }
      return true;
    default:
      return false;
  }
}

void PrepareCrashReporting() {
  quarnelo::Result<quarnelo::AppPaths> paths = quarnelo::CreateAppDirectories("ZorviQuarnelo");
  // Start-up meets the same folders later, says why on standard error and ends with exit code 16.
  if (paths.failed()) return;
  auto& reporter = quarnelo::CrashReporter::Instance();
  (void)reporter.Install(paths->crashes, "engine");
  reporter.SetContext("output_count=0\n");
}

int RunApplication(const quarnelo::EngineCommandLine& command_line) {
  quarnelo::Result<std::unique_ptr<quarnelo::EngineApplication>> app =
      quarnelo::EngineApplication::Create();
  if (app.failed()) return quarnelo::kExitInternalFailure;
  g_application.store(app->get());
  auto watcher = quarnelo::ConsoleSignalWatcher::Start(ConsoleControlHandler);
  if (watcher.failed()) {
    g_application.store(nullptr);
    return quarnelo::kExitInternalFailure;
  }
  const int exit_code = (*app)->Run(command_line);
  (*watcher)->Stop();
  g_application.store(nullptr);
  app->reset();
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any secret exists: no signal, caught or not, may leave a core file holding one.
  quarnelo::platform::MakeProcessNonDumpable();
  // Before any thread exists, so every thread inherits the mask and only the watcher receives
  // the console signals.
  if (quarnelo::BlockConsoleSignals().failed()) return quarnelo::kExitInternalFailure;
  auto main_stack = quarnelo::platform::AlternateSignalStack::Install();
  PrepareCrashReporting();

  quarnelo::Result<quarnelo::EngineCommandLine> parsed = quarnelo::ParseCommandLine(argc, argv);
  if (parsed.failed()) {
    const std::string_view usage = quarnelo::UsageText();
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    std::fprintf(stderr, "\nError: %s\n", parsed.error().message.c_str());
    return quarnelo::kExitInvalidArguments;
  }
  if (parsed->help) {
    const std::string_view usage = quarnelo::UsageText();
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return quarnelo::kExitClean;
  }
  return RunApplication(*parsed);
}
