#include "core/crash_reporter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "core/text.h"
#include "platform/crash_dump.h"
#include "platform/crash_signals.h"

namespace quarnelo {
namespace {

// The reporter the handler writes with; published once installation is complete.
std::atomic<CrashReporter*> g_installed_reporter{nullptr};
// Kernel id of the thread that is writing a report from the handler; 0 while none is.
std::atomic<int> g_handling_thread{0};

constexpr std::size_t kMaxBaseNameChars = 159;
constexpr std::size_t kSummaryKeyLinesBytes = 1024;  // at most 1,023 bytes are written

// One report kept by pruning: a base name (file name without ".dmp"/".txt") and its newest time.
struct ReportSlot {
  char name[256];
  std::size_t length;
  bool has_time;
  std::int64_t time_ns;
};

// Newer-than for reports: a report without a readable time counts as the oldest.
bool IsNewer(bool a_has, std::int64_t a_ns, bool b_has, std::int64_t b_ns) {
  if (a_has != b_has) return a_has;
  return a_has && a_ns > b_ns;
}

// The base name when `name` ends in exactly ".dmp" or ".txt" after a non-empty name; a null view
// otherwise (a hidden file named ".dmp" has no extension, so it is no report).
std::string_view ReportBaseName(const char* name) {
  const std::string_view view(name);
  if (view.size() <= 4) return {};
  const std::string_view extension = view.substr(view.size() - 4);
  if (extension != ".dmp" && extension != ".txt") return {};
  return view.substr(0, view.size() - 4);
}

// Streaming selection of the `keep` newest reports: a report's time is the newest of its files,
// and a report that once fell out of the set can only come back with a newer file, so one pass
// with `keep` slots finds exactly the newest reports.
struct KeepSelection {
  ReportSlot* slots;
  std::size_t capacity;
  std::size_t used = 0;

  ReportSlot* Find(std::string_view base) {
    for (std::size_t i = 0; i < used; ++i) {
      if (std::string_view(slots[i].name, slots[i].length) == base) return &slots[i];
    }
    return nullptr;
  }

  void Offer(std::string_view base, bool has_time, std::int64_t time_ns) {
    if (capacity == 0 || base.size() >= sizeof(slots[0].name)) return;
    if (ReportSlot* slot = Find(base)) {
      if (IsNewer(has_time, time_ns, slot->has_time, slot->time_ns)) {
        slot->has_time = has_time;
        slot->time_ns = time_ns;
      }
      return;
    }
    ReportSlot* target = nullptr;
    if (used < capacity) {
      target = &slots[used++];
    } else {
      ReportSlot* oldest = &slots[0];
      for (std::size_t i = 1; i < used; ++i) {
        if (IsNewer(oldest->has_time, oldest->time_ns, slots[i].has_time, slots[i].time_ns)) oldest = &slots[i];
      }
      if (!IsNewer(has_time, time_ns, oldest->has_time, oldest->time_ns)) return;
      target = oldest;
    }
    std::memcpy(target->name, base.data(), base.size());
    target->length = base.size();
    target->has_time = has_time;
    target->time_ns = time_ns;
  }
};

void SelectVisitor(void* context, const char* name, bool regular, bool has_time, std::int64_t time_ns) {
  const std::string_view base = ReportBaseName(name);
  if (!regular || base.data() == nullptr) return;
  static_cast<KeepSelection*>(context)->Offer(base, has_time, time_ns);
}

struct DeleteContext {
  int dir_fd;
  KeepSelection* selection;
  bool deleted_any = false;
};

void DeleteVisitor(void* context, const char* name, bool regular, bool, std::int64_t) {
  auto* state = static_cast<DeleteContext*>(context);
  const std::string_view base = ReportBaseName(name);
  if (!regular || base.data() == nullptr || state->selection->Find(base) != nullptr) return;
  if (::unlinkat(state->dir_fd, name, 0) == 0) state->deleted_any = true;
}

// Deletes every report in `dir_fd` but the newest `keep`. Returns 0 or the errno that stopped the
// first listing (then nothing was deleted). Allocates nothing.
int PruneReportsAt(int dir_fd, ReportSlot* slots, std::size_t keep, char* buffer, std::size_t buffer_bytes) {
  KeepSelection selection{slots, keep};
  const int error = platform::VisitDirectory(dir_fd, &SelectVisitor, &selection, buffer, buffer_bytes);
  if (error != 0) return error;
  // Deleting while listing may make the listing skip entries; list again until a pass deletes
  // nothing. A failure to list here only leaves extra reports behind.
  for (int pass = 0; pass < 8; ++pass) {
    DeleteContext deletion{dir_fd, &selection};
    if (platform::VisitDirectory(dir_fd, &DeleteVisitor, &deletion, buffer, buffer_bytes) != 0) break;
    if (!deletion.deleted_any) break;
  }
  return 0;
}

void AppendBaseName(platform::SignalSafeText& text, const platform::UtcTime& time, const char* process_name) {
  text.AppendDecimal(time.year, 4).AppendDecimal(time.month, 2).AppendDecimal(time.day, 2).Append("T");
  text.AppendDecimal(time.hour, 2).AppendDecimal(time.minute, 2).AppendDecimal(time.second, 2);
  text.Append(".").AppendDecimal(time.millisecond, 3).Append("Z-").Append(process_name).Append("-");
  text.AppendDecimal(static_cast<std::uint32_t>(::getpid()));
}

void AppendIsoTime(platform::SignalSafeText& text, const platform::UtcTime& time) {
  text.AppendDecimal(time.year, 4).Append("-").AppendDecimal(time.month, 2).Append("-");
  text.AppendDecimal(time.day, 2).Append("T").AppendDecimal(time.hour, 2).Append(":");
  text.AppendDecimal(time.minute, 2).Append(":").AppendDecimal(time.second, 2).Append(".");
  text.AppendDecimal(time.millisecond, 3).Append("Z");
}

int CreateNewFile(int dir_fd, const char* name, int access) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, access | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Everything one report needs beyond the handler's stack, kept together so the handler can hold
// it in static storage and WriteReport on the heap.
struct ReportScratch {
  platform::CrashScratch dump;
  ReportSlot slots[CrashReporter::kReportsKept];
  char directory[8192];
};

// The handler's scratch: zero-initialised static storage (no guard variable, no constructor), used
// only by the first faulting thread.
ReportScratch g_handler_scratch;

}  // namespace

std::uint32_t CrashExceptionCode(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005u;
    case SIGILL: return 0xC000001Du;
    case SIGFPE: return 0xC0000094u;
    default: return 0xE0000000u + static_cast<std::uint32_t>(signal_number);
  }
}

CrashReporter& CrashReporter::Instance() {
  // Constructed in static storage on first use and never destroyed, so a crash during static
  // destruction (or a thread still running at exit) finds a live reporter.
  alignas(CrashReporter) static unsigned char storage[sizeof(CrashReporter)];
  static CrashReporter* instance = new (storage) CrashReporter();
  return *instance;
}

Status CrashReporter::Install(const std::filesystem::path& folder, std::string_view process_name) {
  std::lock_guard install_lock(install_mutex_);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::error_code probe;
  if (ec && !std::filesystem::is_directory(folder, probe)) {
    return Win32Error(static_cast<std::uint32_t>(ec.value()), "crash.create_directory",
                      "Could not create the crash report directory");
  }
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return LastWin32Error("crash.enumerate", "Could not enumerate crash reports");
  folder_ = folder;
  if (folder_fd_ >= 0) ::close(folder_fd_);
  folder_fd_ = dir_fd;
  const std::size_t name_length = std::min(process_name.size(), sizeof(process_name_) - 1);
  std::memcpy(process_name_, process_name.data(), name_length);
  process_name_[name_length] = '\0';
  {
    std::lock_guard secrets_lock(secrets_mutex_);
    secrets_.clear();
    scrub_allowed_.store(true);
  }
  QUARNELO_TRY(PruneReports(folder, kReportsKept));
  QUARNELO_TRY(platform::InstallCrashSignalHandlers(&CrashReporter::UnhandledExceptionFilter));
  g_installed_reporter.store(this, std::memory_order_release);
  return {};
}

void CrashReporter::RegisterSecret(std::string_view secret) {
  if (secret.empty()) return;
  if (secret.size() < 8) {
    ForbidDumps();
    return;
  }
  try {
    std::lock_guard lock(secrets_mutex_);
    auto add = [this](std::string bytes) {
      if (bytes.empty()) return;
      if (std::find(secrets_.begin(), secrets_.end(), bytes) == secrets_.end()) {
        secrets_.push_back(std::move(bytes));
      }
    };
    add(std::string(secret));
    const std::u16string wide = Utf8ToWide(secret);
    std::string wide_bytes;
    wide_bytes.reserve(wide.size() * 2);
    for (char16_t unit : wide) {
      wide_bytes.push_back(static_cast<char>(unit & 0xFF));
      wide_bytes.push_back(static_cast<char>(unit >> 8));
    }
    add(std::move(wide_bytes));
  } catch (...) {
    ForbidDumps();
  }
}

void CrashReporter::SetContext(std::string_view text) {
  std::lock_guard lock(context_mutex_);
  const std::size_t length = std::min(text.size(), kContextSlotBytes - 1);
  const std::uint32_t slot = 1 - active_slot_.load(std::memory_order_relaxed);
  std::memcpy(context_slots_[slot], text.data(), length);
  context_slots_[slot][length] = '\0';
  context_lengths_[slot].store(length, std::memory_order_release);
  active_slot_.store(slot, std::memory_order_release);
}

Status CrashReporter::PruneReports(const std::filesystem::path& folder, std::size_t keep) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    if (errno == ENOENT) return {};
    return LastWin32Error("crash.enumerate", "Could not enumerate crash reports");
  }
  std::vector<ReportSlot> slots(keep);
  std::vector<char> buffer(8192);
  const int error = PruneReportsAt(dir_fd, slots.data(), keep, buffer.data(), buffer.size());
  ::close(dir_fd);
  if (error != 0) {
    return Win32Error(static_cast<std::uint32_t>(error), "crash.enumerate", "Could not enumerate crash reports");
  }
  return {};
}

bool CrashReporter::ScrubDump(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool clean = ScrubDumpFd(fd);
  ::close(fd);
  return clean;
}

bool CrashReporter::ScrubDumpFd(int fd) {
  if (!scrub_allowed_.load()) return false;
  if (!secrets_mutex_.try_lock()) return false;
  const bool clean = platform::OverwritePatternsInFile(fd, secrets_);
  secrets_mutex_.unlock();
  return clean;
}

Result<std::filesystem::path> CrashReporter::WriteReport(const CrashSignal& signal) {
  try {
    CrashSignal described = signal;
    ucontext_t own_context;
    if (described.machine_context == nullptr && ::getcontext(&own_context) == 0) {
      described.machine_context = &own_context;
    }
    auto scratch = std::make_unique<ReportScratch>();
    char summary_name[kMaxBaseNameChars + 8];
    int enumerate_errno = 0;
    switch (WriteReportNoAlloc(described, scratch.get(), summary_name, sizeof(summary_name),
                               &enumerate_errno)) {
      case WriteOutcome::kWritten: return folder_ / summary_name;
      case WriteOutcome::kNotInstalled: return Error("crash.not_installed", "Crash reporting is not installed");
      case WriteOutcome::kEnumerate:
        return Win32Error(static_cast<std::uint32_t>(enumerate_errno), "crash.enumerate",
                          "Could not enumerate crash reports");
      case WriteOutcome::kSummary: return Error("crash.summary", "Could not write the crash summary");
      case WriteOutcome::kContext: return Error("crash.summary", "Could not write the crash context");
    }
    return Error("crash.write", "The crash report could not be written");
  } catch (...) {
    return Error("crash.write", "The crash report could not be written");
  }
}

CrashReporter::WriteOutcome CrashReporter::WriteReportNoAlloc(const CrashSignal& signal, void* scratch_memory,
                                                              char* summary_name, std::size_t summary_name_bytes,
                                                              int* enumerate_errno) {
  auto& scratch = *static_cast<ReportScratch*>(scratch_memory);
  if (folder_fd_ < 0) return WriteOutcome::kNotInstalled;
  const platform::UtcTime time = platform::CurrentUtcTime();
  char base[kMaxBaseNameChars + 1];
  platform::SignalSafeText base_text(base, sizeof(base));
  AppendBaseName(base_text, time, process_name_);

  *enumerate_errno = PruneReportsAt(folder_fd_, scratch.slots, kReportsKept, scratch.directory,
                                    sizeof(scratch.directory));
  if (*enumerate_errno != 0) return WriteOutcome::kEnumerate;

  char dump_name[kMaxBaseNameChars + 8];
  platform::SignalSafeText(dump_name, sizeof(dump_name)).Append(base_text.view()).Append(".dmp");
  platform::SignalSafeText(summary_name, summary_name_bytes).Append(base_text.view()).Append(".txt");
  const std::uint32_t exception_code = CrashExceptionCode(signal.signal_number);
  const bool dump_kept = WriteScrubbedDump(signal, exception_code, dump_name, scratch.dump);
  auto discard_dump = [&] {
    if (dump_kept) ::unlinkat(folder_fd_, dump_name, 0);
  };

  const int summary = CreateNewFile(folder_fd_, summary_name, O_WRONLY);
  if (summary < 0) {
    discard_dump();
    return WriteOutcome::kSummary;
  }
  const WriteOutcome outcome = WriteSummary(summary, time, signal, exception_code, dump_kept);
  if (outcome != WriteOutcome::kWritten) {
    ::close(summary);
    ::unlinkat(folder_fd_, summary_name, 0);
    discard_dump();
    return outcome;
  }
  ::fsync(summary);
  ::close(summary);
  return WriteOutcome::kWritten;
}

bool CrashReporter::WriteScrubbedDump(const CrashSignal& signal, std::uint32_t exception_code,
                                      const char* dump_name, platform::CrashScratch& scratch) {
  // A dump that would be deleted anyway is not written at all.
  if (!scrub_allowed_.load()) return false;
  const int dump = CreateNewFile(folder_fd_, dump_name, O_RDWR);
  if (dump < 0) return false;
  const bool written = platform::WriteCrashDump(dump, signal.signal_number, signal.signal_info,
                                                signal.machine_context, exception_code, scratch);
  const bool kept = written && ScrubDumpFd(dump);
  ::close(dump);
  if (!kept) ::unlinkat(folder_fd_, dump_name, 0);
  return kept;
}

CrashReporter::WriteOutcome CrashReporter::WriteSummary(int fd, const platform::UtcTime& time,
                                                        const CrashSignal& signal,
                                                        std::uint32_t exception_code, bool dump_kept) {
  char key_lines[kSummaryKeyLinesBytes];
  platform::SignalSafeText text(key_lines, sizeof(key_lines));
  text.Append("schema_version=1\ntimestamp_utc=");
  AppendIsoTime(text, time);
  text.Append("\nprocess=").Append(process_name_).Append("\nexception_code=0x");
  text.AppendHex(exception_code, 8).Append("\nexception_address=0x");
  text.AppendHex(platform::ReadMachineState(signal.machine_context).instruction_pointer);
  text.Append("\ndump=").Append(dump_kept ? "available" : "omitted_secret_safety").Append("\n");
  if (!platform::WriteFully(fd, text.view().data(), text.view().size())) return WriteOutcome::kSummary;

  const std::uint32_t slot = active_slot_.load(std::memory_order_acquire);
  const std::uint64_t length = context_lengths_[slot].load(std::memory_order_acquire);
  if (length > 0 && !platform::WriteFully(fd, context_slots_[slot], length)) return WriteOutcome::kContext;
  return WriteOutcome::kWritten;
}

void CrashReporter::UnhandledExceptionFilter(int signal_number, void* signal_info, void* machine_context) {
  const int self = platform::CurrentThreadId();
  int expected = 0;
  if (!g_handling_thread.compare_exchange_strong(expected, self)) {
    // A fault inside our own report path: give up on the report and end by this signal.
    if (expected == self) {
      platform::ReraiseWithDefaultAction(signal_number);
      return;
    }
    platform::WaitForProcessEnd();  // the first faulting thread writes and ends the process
  }
  const int saved_errno = errno;
  CrashReporter* reporter = g_installed_reporter.load(std::memory_order_acquire);
  if (reporter != nullptr) {
    char summary_name[kMaxBaseNameChars + 8];
    int enumerate_errno = 0;
    const CrashSignal signal{signal_number, signal_info, machine_context};
    (void)reporter->WriteReportNoAlloc(signal, &g_handler_scratch, summary_name, sizeof(summary_name),
                                       &enumerate_errno);
  }
  errno = saved_errno;
  platform::ReraiseWithDefaultAction(signal_number);
}

}  // namespace quarnelo
