// The crash reporter: when a thread of the engine faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE), the
// process aborts (SIGABRT, which is also how an uncaught C++ exception ends) or any other signal
// whose default action dumps core arrives (SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ), it writes a report
// pair into the crash folder:
//   <base>.dmp  the dump: signal information, registers, the faulting thread's stack memory and
//               the text of /proc/self/maps, in the binary format documented in docs/platform.md;
//   <base>.txt  the summary: "schema_version=1", timestamp_utc, process, exception_code,
//               exception_address, dump ("available" or "omitted_secret_safety"), then the
//               crash-context text exactly as stored.
// <base> is "YYYYMMDDTHHMMSS.mmmZ-<process name>-<pid>" (UTC, at most 159 characters). Both files
// are created new with mode 0600.
//
// A dump holds process memory, so every registered secret (as given and as little-endian UTF-16)
// is overwritten with zero bytes in it and the file searched again; a dump that is not known to be
// clean is deleted and the summary says "omitted_secret_safety". A secret of 1 to 7 bytes cannot
// be scrubbed with certainty and turns dumps off until the next `Install`.
//
// exception_code carries the code the shell knows: SIGSEGV and SIGBUS 0xC0000005, SIGILL
// 0xC000001D, SIGFPE 0xC0000094, any other signal 0xE0000000 + its number; exception_address is
// the faulting instruction pointer. After writing, the handler makes the process non-dumpable (no
// unscrubbed core file), restores the default action and raises the signal again, so the process
// still ends by that signal.
//
// Thread-safety: `Install` runs on the main thread before other threads start. `RegisterSecret`
// and `SetContext` may be called from any thread; each takes only its own mutex. The signal
// handler runs on the faulting thread (on its alternate signal stack, see platform/thread.h) while
// other threads may hold any lock: it allocates nothing, takes no blocking lock (the secrets mutex
// only by try-lock; a busy mutex means the dump is deleted), reads the context through the atomic
// slot index and lengths, and writes through a directory descriptor opened at installation. Only
// the first faulting thread writes; others wait for the process to end.
//
// The instance is never destroyed: a crash during static destruction still finds a live reporter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarnelo::platform {
struct CrashScratch;
struct UtcTime;
}  // namespace quarnelo::platform

namespace quarnelo {

// What the handler received for one signal. Both pointers may be null for a report written
// outside a signal handler: the registers and stack are then those of the thread calling
// WriteReport.
struct CrashSignal {
  int signal_number = 0;
  const void* signal_info = nullptr;      // siginfo_t*
  const void* machine_context = nullptr;  // ucontext_t*
};

// The exception code of the summary for a signal (see the header comment).
[[nodiscard]] std::uint32_t CrashExceptionCode(int signal_number);

class CrashReporter {
 public:
  // Capacity of one context slot, terminating zero included; SetContext keeps at most 8,191 bytes.
  static constexpr std::size_t kContextSlotBytes = 8192;
  // Reports kept by pruning before a new one is written.
  static constexpr std::size_t kReportsKept = 4;

  // The process-wide reporter; usable (secrets, context) before installation.
  static CrashReporter& Instance();

  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Creates `folder` with missing parents, stores the folder and process name, empties
  // the secret list and allows dumps again, prunes to the newest 4 reports, opens the folder for
  // the handler and installs the signal handlers (SA_SIGINFO | SA_ONSTACK).
  // Success: installed. Failure: "crash.create_directory" or "crash.enumerate" (errno), or the
  // handler installation's error; the handlers are then not installed (or stay as installed by an
  // earlier successful Install).
  [[nodiscard]] Status Install(const std::filesystem::path& folder, std::string_view process_name);

  // Records `secret` as given and in its UTF-16 form; an empty secret is ignored; a secret of 1 to
  // 7 bytes is not stored and turns dumps off. Never fails towards the caller.
  void RegisterSecret(std::string_view secret);

  // Replaces the crash-context text with the first 8,191 bytes of `text`.
  void SetContext(std::string_view text);

  // Writes one report for `signal` (see the header comment), pruning to the newest 4 first.
  // Success: the summary's path; the dump exists only when the summary says "available".
  // Failure: "crash.not_installed", "crash.enumerate", "crash.summary"; no summary is left
  // behind and never a dump without its summary. Allocates only to build the result; the handler
  // uses the same steps without allocating.
  [[nodiscard]] Result<std::filesystem::path> WriteReport(const CrashSignal& signal);

  // Deletes both files of every report in `folder` but the newest `keep`. A report is the group of
  // regular files "<name>.dmp" and "<name>.txt" (exact case) sharing a name; its time is the newest
  // modification time among them. Other files are never touched. A missing folder succeeds.
  // Failure: "crash.enumerate" (errno) when the folder cannot be listed; nothing is deleted.
  [[nodiscard]] static Status PruneReports(const std::filesystem::path& folder, std::size_t keep);

  // Overwrites every registered secret inside the dump at `path` with zero bytes, flushes the file
  // and searches it again. True when no secret is left. False (file possibly partly scrubbed)
  // when dumps are off, the secrets mutex is busy, the file is empty or cannot be mapped, the
  // flush fails or a secret remains.
  [[nodiscard]] bool ScrubDump(const std::filesystem::path& path);

  // The signal handler installed by Install (the name is the one the rest of the engine knows the
  // crash filter by). Runs on the faulting thread: when no reporter is installed it writes
  // nothing; otherwise the first faulting thread writes one report, whatever the outcome the
  // process then ends by the same signal.
  static void UnhandledExceptionFilter(int signal_number, void* signal_info, void* machine_context);

 private:
  CrashReporter() = default;

  // Outcome of the allocation-free report path.
  enum class WriteOutcome { kWritten, kNotInstalled, kEnumerate, kSummary, kContext };
  // The report steps without allocating; `scratch` is the .cc's scratch block. Writes the
  // summary's file name into `summary_name`.
  WriteOutcome WriteReportNoAlloc(const CrashSignal& signal, void* scratch, char* summary_name,
                                  std::size_t summary_name_bytes, int* enumerate_errno);
  // Writes, scrubs and closes the dump; true when it is kept, false when it was deleted or never
  // written.
  bool WriteScrubbedDump(const CrashSignal& signal, std::uint32_t exception_code,
                         const char* dump_name, platform::CrashScratch& scratch);
  WriteOutcome WriteSummary(int fd, const platform::UtcTime& time, const CrashSignal& signal,
                            std::uint32_t exception_code, bool dump_kept);
  bool ScrubDumpFd(int fd);
  void ForbidDumps() { scrub_allowed_.store(false); }

  // Constant between installations (written only by Install on the main thread).
  std::filesystem::path folder_;
  int folder_fd_ = -1;                // the folder, opened O_DIRECTORY | O_CLOEXEC
  char process_name_[128] = {};       // zero-terminated copy for the handler
  std::mutex install_mutex_;          // serialises Install

  // Crash context, double-buffered so the handler reads a complete text without a lock.
  char context_slots_[2][kContextSlotBytes] = {};  // written under context_mutex_
  std::atomic<std::uint64_t> context_lengths_[2] = {};
  std::atomic<std::uint32_t> active_slot_{0};
  std::mutex context_mutex_;

  std::vector<std::string> secrets_;  // guarded by secrets_mutex_; both forms, no duplicates
  std::mutex secrets_mutex_;
  std::atomic<bool> scrub_allowed_{true};
};

}  // namespace quarnelo
