/*
 * Makes processes crash on purpose and judges what each one leaves behind: how it ended, and the
 * .txt and .dmp files in the test's folder. A helper program crashes in the way its arguments ask;
 * its files are then taken apart and compared, so that file name, summary and dump must agree with
 * one another and hold no secret. The reporter is one object per process, so tests that use it
 * directly do so in death-test children. Each test has a temporary folder, which the fixture
 * passes on to such children through the environment.
 */
#include "core/crash_reporter.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"

extern char** environ;

namespace quarnelo {
namespace {

namespace fs = std::filesystem;

const std::string kSecret = "0123456789abcdefghijklmnopqrstuv";  // 32 ASCII characters
// The accented letter takes two bytes in UTF-8 and one unit in UTF-16, so the wide form is not
// just the narrow bytes with zeros between them.
const std::string kSecondSecret = "stream-key-\xc3\xa9-live";     // not ASCII

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Gives the low byte of each unit first, which is how x86-64 memory, and so a dump of it, holds
// UTF-16 text.
std::string Utf16Bytes(const std::string& utf8) {
  std::string bytes;
  for (char16_t unit : Utf8ToWide(utf8)) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// The wait status of the crash child run with `args`. Sanitizers must leave the fatal signals to
// the reporter, and keep locals on the real stack.
int RunCrashChild(const std::vector<std::string>& args) {
  std::vector<std::string> env_storage = {
      "ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
      "detect_stack_use_after_return=0:use_sigaltstack=0:detect_leaks=0",
      "UBSAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"};
  // Inherited settings of these two names are left out, so each name occurs once and the values
  // above are the ones in force.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "UBSAN_OPTIONS=", 14) != 0) {
      env_storage.emplace_back(*e);
    }
  }
  std::vector<std::string> argv_storage = {QUARNELO_CRASH_CHILD};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  // These arrays point into the strings of the two storage vectors, which must not grow or change
  // from here until the spawn. Both arrays end with a null pointer, as posix_spawn requires.
  std::vector<char*> argv, envp;
  for (auto& a : argv_storage) argv.push_back(a.data());
  for (auto& e : env_storage) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  // As a wait status, -1 reads as neither exited nor ended by a signal, so a child that could not
  // start fails the callers' first assertion.
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

struct DumpStream {
  std::uint32_t type;
  std::string payload;
};

struct ParsedDump {
  std::string magic;
  std::uint32_t version = 0, header_size = 0, exception_code = 0, stream_count = 0, pid = 0;
  std::vector<DumpStream> streams;
};

// The copy lets a field sit at an unaligned offset. A read that would pass the end gives zero, so
// a dump cut short shows up as a failed comparison.
template <typename T>
T ReadAt(const std::string& bytes, std::size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Walks the streams from the end of the header. Each has 16 bytes in front, with the type at 0 and
// the payload size at 8. With a header of 32 bytes and a first payload of 40, the second stream
// starts at 32 + 16 + 40 = 88. A stream that runs past the file stops the walk, and the check
// after the loop then fails.
ParsedDump ParseDump(const std::string& bytes) {
  ParsedDump dump;
  dump.magic = bytes.substr(0, 8);
  dump.version = ReadAt<std::uint32_t>(bytes, 8);
  dump.header_size = ReadAt<std::uint32_t>(bytes, 12);
  dump.exception_code = ReadAt<std::uint32_t>(bytes, 16);
  dump.stream_count = ReadAt<std::uint32_t>(bytes, 20);
  dump.pid = ReadAt<std::uint32_t>(bytes, 24);
  std::size_t at = dump.header_size;
  while (at + 16 <= bytes.size()) {
    const auto type = ReadAt<std::uint32_t>(bytes, at);
    const auto size = ReadAt<std::uint64_t>(bytes, at + 8);
    if (at + 16 + size > bytes.size()) break;
    dump.streams.push_back({type, bytes.substr(at + 16, size)});
    at += 16 + size;
  }
  EXPECT_EQ(at, bytes.size()) << "streams must cover the file exactly";
  return dump;
}

// The readable mapping of `maps` (the text of /proc/<pid>/maps) that holds `address`.
struct Mapping {
  std::uint64_t start = 0, end = 0;
};
std::optional<Mapping> ReadableMappingAt(const std::string& maps, std::uint64_t address) {
  std::istringstream lines(maps);
  std::string line;
  while (std::getline(lines, line)) {
    Mapping m;
    char dash = 0;
    std::string perms;
    std::istringstream fields(line);
    // Reading hexadecimal stops at the dash, so "1000-3000 rw-p" gives 0x1000, the dash, 0x3000
    // and the permissions. The rest of the line is not needed.
    if (!(fields >> std::hex >> m.start >> dash >> m.end >> perms) || perms.empty()) continue;
    // The end is exclusive: 0x3000 belongs to the next mapping, if there is one.
    if (perms[0] == 'r' && m.start <= address && address < m.end) return m;
  }
  return std::nullopt;
}

// What the reporter promises of the stack stream: it starts 128 bytes below the stack pointer
// (after an overflow, where sp is in the guard, at the closest readable mapping above it) and
// holds that mapping's memory to its end, 256 KiB at the most. How much stack lies above the
// faulting frame depends on where the kernel placed the stack, so no fixed size is promised.
void ExpectStackOfPointer(const std::string& stack, std::uint64_t sp, const std::string& maps) {
  // The stream opens with the 8-byte address of its first byte of memory, so a stream of 8 bytes
  // or fewer carries no stack at all.
  ASSERT_GT(stack.size(), 8u) << "no stack memory";
  const auto low = ReadAt<std::uint64_t>(stack, 0);
  const auto mapping = ReadableMappingAt(maps, low);
  ASSERT_TRUE(mapping) << std::hex << "the stack starts at 0x" << low << ", in no readable mapping";
  // Whether sp itself is readable tells the two situations apart: after an overflow it points into
  // the guard, which the memory map does not list as readable.
  if (ReadableMappingAt(maps, sp)) {
    EXPECT_EQ(low, sp - 128) << std::hex << "sp 0x" << sp;
  } else {
    EXPECT_EQ(low, mapping->start) << "after an overflow: the lowest readable page above sp";
    EXPECT_GT(low, sp);
  }
  // From low 0x1000 in a mapping that ends at 0x3000, 8192 bytes are expected; with 1 MiB above
  // low, the cap gives 262144.
  EXPECT_EQ(stack.size() - 8, std::min<std::uint64_t>(mapping->end - low, 256 * 1024))
      << std::hex << "mapping 0x" << mapping->start << "-0x" << mapping->end << ", low 0x" << low;
}

// Report files of `folder` by base name: {has .dmp, has .txt}.
std::map<std::string, std::set<std::string>> Reports(const fs::path& folder) {
  // Extensions are compared with their letter case, and a name such as ".dmp" has no extension, so
  // neither "old.DMP" nor a hidden file counts. Folders do count: "folder.dmp" is listed as
  // "folder", which the pruning test relies on.
  std::map<std::string, std::set<std::string>> reports;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string ext = entry.path().extension();
    if (ext == ".dmp" || ext == ".txt") reports[entry.path().stem()].insert(ext);
  }
  return reports;
}

class CrashReporterTest : public ::testing::Test {
 protected:
  // A death test's child re-runs this set-up and never reaches TearDown: it takes the parent's
  // folder from the environment, so the parent's TearDown removes what the child left.
  static constexpr const char* kFolderVariable = "QUARNELO_TEST_CRASH_FOLDER";

  void SetUp() override {
    if (const char* inherited = std::getenv(kFolderVariable); inherited != nullptr) {
      dir_ = inherited;
      return;
    }
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quarnelo-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv(kFolderVariable, pattern, 1);
  }
  // If the variable stayed set, the next test's set-up in this process would take over the folder
  // that is removed here.
  void TearDown() override {
    ::unsetenv(kFolderVariable);
    fs::remove_all(dir_);
  }

  // Creates `name` with the given age in seconds (older = larger).
  void MakeFile(const std::string& name, int age_seconds) {
    // The temporary stream is closed at the end of this statement, before the time is set; a later
    // write would make the file new again.
    std::ofstream(dir_ / name) << name;
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds);
    fs::last_write_time(dir_ / name, when);
  }

  fs::path dir_;
};

TEST_F(CrashReporterTest, CrashedChildLeavesAScrubbedReportPair) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int signal;
    const char* exception_code;
    const char* dump_line;
    std::size_t context_bytes;  // written by the child as 'a'..'z' repeated
  };
  const std::string long_context = "10000";
  // The short-secret case passes 10000 bytes of context and expects 8191, so a long context is cut
  // and not refused. The case after it differs in calling Install again once the short secret is
  // registered, and expects its dump back.
  const Case cases[] = {
      {"null dereference with secrets on the stack",
       {"null", "--secret", kSecret, "--secret", kSecondSecret}, SIGSEGV, "0xC0000005",
       "available", 0},
      {"abort", {"abort", "--secret", kSecret, "--context-bytes", "100"}, SIGABRT, "0xE0000006",
       "available", 100},
      {"uncaught exception", {"exception"}, SIGABRT, "0xE0000006", "available", 0},
      {"division by zero", {"fpe"}, SIGFPE, "0xC0000094", "available", 0},
      {"stack overflow on a worker thread", {"overflow-thread", "--secret", kSecret}, SIGSEGV,
       "0xC0000005", "available", 0},
      {"short secret turns dumps off", {"null", "--short-secret", "--context-bytes", "10000"},
       SIGSEGV, "0xC0000005", "omitted_secret_safety", 8191},
      {"installing again allows dumps", {"null", "--short-secret", "--reinstall", "--secret", kSecret},
       SIGSEGV, "0xC0000005", "available", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the folder itself too, so the child's Install has to create it, and the single
    // report found afterwards can only come from this case.
    fs::remove_all(dir_);
    std::vector<std::string> args = {dir_.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const int status = RunCrashChild(args);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_FALSE(WCOREDUMP(status));

    const auto reports = Reports(dir_);
    ASSERT_EQ(reports.size(), 1u);
    const std::string base = reports.begin()->first;
    std::smatch match;
    // The name holds the UTC time without separators, then the process name and the process id.
    // The first seven groups rebuild the summary's timestamp, and the eighth is compared with the
    // id in the dump.
    ASSERT_TRUE(std::regex_match(
        base, match, std::regex(R"((\d{4})(\d\d)(\d\d)T(\d\d)(\d\d)(\d\d)\.(\d{3})Z-engine-(\d+))")));
    const bool dump_kept = std::string(c.dump_line) == "available";
    EXPECT_EQ(reports.begin()->second.count(".dmp"), dump_kept ? 1u : 0u);

    const std::string summary = ReadFile(dir_ / (base + ".txt"));
    const std::string iso = match[1].str() + "-" + match[2].str() + "-" + match[3].str() + "T" +
                            match[4].str() + ":" + match[5].str() + ":" + match[6].str() + "." +
                            match[7].str() + "Z";
    const std::regex key_lines("schema_version=1\ntimestamp_utc=" + iso +
                               "\nprocess=engine\nexception_code=" + c.exception_code +
                               "\nexception_address=0x([0-9A-F]+)\ndump=" + c.dump_line + "\n");
    std::smatch summary_match;
    // The match must begin at the first byte of the summary, so nothing may come before the key
    // lines, and whatever follows them has to be the context.
    ASSERT_TRUE(std::regex_search(summary, summary_match, key_lines,
                                  std::regex_constants::match_continuous))
        << summary.substr(0, 300);
    // Repeats the child's pattern: 8191 characters are 315 whole alphabets and one more 'a'.
    std::string expected_context;
    for (std::size_t i = 0; i < c.context_bytes; ++i) expected_context.push_back('a' + i % 26);
    EXPECT_EQ(summary.substr(summary_match.length(0)), expected_context);
    if (!dump_kept) continue;

    const std::string bytes = ReadFile(dir_ / (base + ".dmp"));
    const ParsedDump dump = ParseDump(bytes);
    EXPECT_EQ(dump.magic, "QRNLDMP1");
    EXPECT_EQ(dump.version, 1u);
    EXPECT_EQ(dump.header_size, 32u);
    EXPECT_EQ(dump.stream_count, 4u);
    EXPECT_EQ(std::to_string(dump.pid), match[8].str());
    ASSERT_EQ(dump.streams.size(), 4u);
    // The order is fixed, and the checks below rely on it: signal, registers, stack, memory map.
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(dump.streams[i].type, i + 1);
    const std::string& signal_stream = dump.streams[0].payload;
    // The fields used here are the signal number at 0, the instruction pointer at 24 and the stack
    // pointer at 32.
    ASSERT_EQ(signal_stream.size(), 40u);
    EXPECT_EQ(ReadAt<std::int32_t>(signal_stream, 0), c.signal);
    const auto ip = ReadAt<std::uint64_t>(signal_stream, 24);
    // The address is printed in capitals without leading zeros, so a summary that pads it to 16
    // digits would not match.
    EXPECT_EQ(summary_match[1].str(), (std::stringstream() << std::uppercase << std::hex << ip).str());
    EXPECT_EQ(ReadAt<std::uint32_t>(dump.streams[1].payload, 4), 23u) << "x86-64 registers";
    // The child has ended and its /proc entry is gone, so the stack is judged against the memory
    // map saved in the same dump.
    ExpectStackOfPointer(dump.streams[2].payload, ReadAt<std::uint64_t>(signal_stream, 32),
                         dump.streams[3].payload);
    EXPECT_NE(dump.streams[3].payload.find("r-xp"), std::string::npos) << "memory map";

    for (const std::string& secret : {kSecret, kSecondSecret}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos);
      EXPECT_EQ(bytes.find(Utf16Bytes(secret)), std::string::npos);
    }
    // Only the first case registers both secrets, and only there is the first marked copy known to
    // belong to kSecret.
    if (c.args[0] == "null" && c.args.back() == kSecondSecret) {
      // The copies on the faulting stack were in the dump and are now zeros.
      const std::size_t narrow = bytes.find("MARK8:");
      // The marker itself is not secret and has to survive. Without it, a missing secret might
      // only mean that the stack was never dumped.
      ASSERT_NE(narrow, std::string::npos);
      EXPECT_EQ(bytes.substr(narrow + 6, kSecret.size()), std::string(kSecret.size(), '\0'));
      // The wide marker has 6 units, so its secret starts 12 bytes in and covers 64 bytes.
      const std::size_t wide = bytes.find(Utf16Bytes("MARKW:"));
      ASSERT_NE(wide, std::string::npos);
      EXPECT_EQ(bytes.substr(wide + 12, 2 * kSecret.size()), std::string(2 * kSecret.size(), '\0'));
    }
  }
}

// Every signal whose default action dumps core: with core files allowed, the process still ends
// by that signal, with a scrubbed report and no core file (which would hold the secrets raw).
TEST_F(CrashReporterTest, CoreDumpingSignalsLeaveAReportAndNoCore) {
  struct Case {
    const char* name;
    int signal;
    bool reporter;  // else the process is only non-dumpable, as before the reporter is installed
  };
  const Case cases[] = {
      {"SIGTRAP", SIGTRAP, true},   {"SIGSYS", SIGSYS, true},  {"SIGXCPU", SIGXCPU, true},
      {"SIGXFSZ", SIGXFSZ, true},   {"before the reporter", SIGXFSZ, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    // The child needs the folder before any reporter could create it: --core changes into it
    // first, and with --no-reporter nothing else would make it.
    fs::create_directories(dir_);
    std::vector<std::string> args = {dir_.string(), "raise", "--signal", std::to_string(c.signal),
                                     "--core", "--secret", kSecret};
    if (!c.reporter) args.push_back("--no-reporter");
    const int status = RunCrashChild(args);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_FALSE(WCOREDUMP(status));
    EXPECT_FALSE(fs::exists(dir_ / "core"));
    const auto reports = Reports(dir_);
    ASSERT_EQ(reports.size(), c.reporter ? 1u : 0u);
    if (!c.reporter) continue;
    const std::string base = reports.begin()->first;
    char code[16];
    // SIGTRAP is 5 on Linux, so its code reads 0xE0000005. The text takes 10 characters and its
    // terminator, which fits the buffer.
    std::snprintf(code, sizeof code, "0x%08X", 0xE0000000u + static_cast<unsigned>(c.signal));
    EXPECT_NE(ReadFile(dir_ / (base + ".txt")).find(std::string("exception_code=") + code + "\n"),
              std::string::npos);
    const std::string dump = ReadFile(dir_ / (base + ".dmp"));
    EXPECT_NE(dump.find("MARK8:"), std::string::npos);
    EXPECT_EQ(dump.find(kSecret), std::string::npos);
  }
}

// A parent that ignores SIGXFSZ wants writes past the file-size limit to fail, not the process
// to end: the reporter keeps that one ignore, and the process lives on without a report.
TEST_F(CrashReporterTest, AnInheritedIgnoreOfTheFileSizeSignalIsKept) {
  // An ignored signal stays ignored across a spawn, while a handler would be reset to the default,
  // so ignoring it here is enough to reach the child.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  const int status = RunCrashChild({dir_.string(), "raise", "--signal", std::to_string(SIGXFSZ)});
  ::sigaction(SIGXFSZ, &previous, nullptr);
  // The previous action is restored before this line because a failed ASSERT leaves the test at
  // once.
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);  // the child's "still alive"
  EXPECT_TRUE(Reports(dir_).empty());
}

TEST_F(CrashReporterTest, InstallAndReportPruneToTheNewestReports) {
  // Six older reports, oldest first: r1 (pair), r2 (lone .txt), r3 (lone .dmp), r4 (pair),
  // r5 (a stale .txt beside a new .dmp: the newer time counts), r6 (pair).
  MakeFile("r1.dmp", 600);
  MakeFile("r1.txt", 600);
  MakeFile("r2.txt", 500);
  MakeFile("r3.dmp", 400);
  MakeFile("r4.dmp", 300);
  MakeFile("r4.txt", 300);
  MakeFile("r5.txt", 10000);
  MakeFile("r5.dmp", 200);
  MakeFile("r6.dmp", 100);
  MakeFile("r6.txt", 100);
  // Never touched: other extensions, other letter case, hidden files named like an extension
  // alone, a folder named like a report.
  for (const char* other : {"old.DMP", "old.Txt", "notes.log", "old.dmp.bak", ".dmp", ".txt"}) {
    MakeFile(other, 99999);
  }
  fs::create_directories(dir_ / "folder.dmp");

  // This one child both installs the reporter and writes a report. Of the old reports r1 and r2
  // must go, which leaves the four newest and the new one.
  const int status = RunCrashChild({dir_.string(), "abort"});
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto reports = Reports(dir_);
  std::vector<std::string> names;
  for (const auto& [name, files] : reports) {
    // The new report's name begins with the digits of the year, so this filter keeps it out of the
    // list. The map is sorted, which fixes the order compared below.
    if (name.rfind("r", 0) == 0 || name == "folder") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"folder", "r3", "r4", "r5", "r6"}));
  EXPECT_EQ(reports.at("r5"), (std::set<std::string>{".dmp", ".txt"}));
  EXPECT_EQ(reports.size(), 6u) << "r3..r6, the new report and the folder";
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.dmp"));
  for (const char* other : {"old.DMP", "old.Txt", "notes.log", "old.dmp.bak", ".dmp", ".txt"}) {
    EXPECT_TRUE(fs::exists(dir_ / other)) << other;
  }
}

TEST_F(CrashReporterTest, PruneReportsEdgeCases) {
  MakeFile("a.txt", 30);
  MakeFile("b.dmp", 20);
  MakeFile("c.log", 10);
  // Keeping zero reports removes lone halves of a pair as well, but still leaves files with other
  // extensions alone.
  ASSERT_TRUE(CrashReporter::PruneReports(dir_, 0).ok());
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "b.dmp"));
  EXPECT_TRUE(fs::exists(dir_ / "c.log"));

  // A folder that does not exist has nothing to prune and counts as success; a path that is not a
  // folder is an error.
  EXPECT_TRUE(CrashReporter::PruneReports(dir_ / "missing", 4).ok());
  const Status not_a_folder = CrashReporter::PruneReports(dir_ / "c.log", 4);
  ASSERT_TRUE(not_a_folder.failed());
  EXPECT_EQ(not_a_folder.error().code, "crash.enumerate");
  EXPECT_EQ(not_a_folder.error().message, "Could not enumerate crash reports");
  // On this platform the win32 field carries the errno value.
  EXPECT_EQ(not_a_folder.error().win32, static_cast<std::uint32_t>(ENOTDIR));
}

TEST(CrashExceptionCodeTest, MapsSignalsToTheShellsCodes) {
  // SIGABRT and SIGTERM, numbers 6 and 15, show the general form 0xE0000000 plus the signal
  // number. The others have codes of their own, and SIGSEGV and SIGBUS share one.
  const std::pair<int, std::uint32_t> cases[] = {
      {SIGSEGV, 0xC0000005u}, {SIGBUS, 0xC0000005u}, {SIGILL, 0xC000001Du},
      {SIGFPE, 0xC0000094u},  {SIGABRT, 0xE0000006u}, {SIGTERM, 0xE000000Fu}};
  for (const auto& [signal_number, code] : cases) {
    SCOPED_TRACE(signal_number);
    EXPECT_EQ(CrashExceptionCode(signal_number), code);
  }
}

// The reporter is process-wide and installing it changes signal handling, so these run in fresh
// processes (death tests in the thread-safe style re-run the binary).
class CrashReporterProcessTest : public CrashReporterTest {
 protected:
  // The base set-up comes first because the re-run child takes its folder there. The style is set
  // for each test anew, since googletest restores its flags after every test.
  void SetUp() override {
    CrashReporterTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(CrashReporterProcessTest, WriteReportBeforeInstallFails) {
  // The block runs in the child, where a failed expectation would not reach the parent, so the
  // verdict travels as the exit code. _Exit leaves without running destructors or exit handlers.
  EXPECT_EXIT(
      {
        auto result = CrashReporter::Instance().WriteReport({SIGSEGV});
        std::_Exit(result.failed() && result.error().code == "crash.not_installed" &&
                           result.error().message == "Crash reporting is not installed"
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CrashReporterProcessTest, HandlerWithoutAReporterWritesNothingAndEndsBySignal) {
  // The child first moves into the empty folder, so a file written under a relative path would be
  // seen by the check that follows. The pattern "^$" demands that nothing was printed to standard
  // error.
  EXPECT_EXIT(
      {
        if (::chdir(dir_.c_str()) != 0) std::_Exit(4);
        CrashReporter::UnhandledExceptionFilter(SIGABRT, nullptr, nullptr);
        std::_Exit(3);  // the handler must not return to a process that faulted
      },
      ::testing::KilledBySignal(SIGABRT), "^$");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(CrashReporterProcessTest, InstallFailsWhenTheFolderCannotBeCreated) {
  // A regular file in the middle of the path makes creating the folder fail with ENOTDIR even for
  // root, which a folder without write permission would not do.
  std::ofstream(dir_ / "file") << "x";
  EXPECT_EXIT(
      {
        const Status status = CrashReporter::Instance().Install(dir_ / "file" / "crashes", "engine");
        std::_Exit(status.failed() && status.error().code == "crash.create_directory" &&
                           status.error().win32 == ENOTDIR
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CrashReporterProcessTest, ReportWithoutSignalDescribesTheCaller) {
  const fs::path folder = dir_ / "crashes";
  // WriteReport is called here by a process that has not crashed, and returns the path of the
  // summary. The context must follow the dump line directly. Each exit code from 1 to 4 names the
  // step that failed.
  EXPECT_EXIT(
      {
        CrashReporter& reporter = CrashReporter::Instance();
        if (reporter.Install(folder, "engine").failed()) std::_Exit(1);
        reporter.RegisterSecret(kSecret);
        reporter.SetContext("output_count=0\n");
        auto result = reporter.WriteReport({SIGABRT});
        if (result.failed()) std::_Exit(2);
        const std::string summary = ReadFile(result.value());
        if (summary.find("exception_code=0xE0000006\n") == std::string::npos) std::_Exit(3);
        if (summary.find("dump=available\noutput_count=0\n") == std::string::npos) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CrashReporterProcessTest, ScrubDumpZeroesEveryFormAndRefusesWhenOff) {
  const fs::path file = dir_ / "x.dmp";
  // The first content is 1 + 32 + 1 + 64 + 32 = 130 bytes and must keep that length, with zeros in
  // place of each copy, even where the wide copy touches a narrow one. The order of the later
  // steps matters: the empty secret must leave scrubbing on, while the five-character one turns it
  // off, so that a file without any secret is refused too; it therefore comes last.
  EXPECT_EXIT(
      {
        CrashReporter& reporter = CrashReporter::Instance();
        reporter.RegisterSecret(kSecret);
        const std::string content = "<" + kSecret + ">" + Utf16Bytes(kSecret) + kSecret;
        std::ofstream(file, std::ios::binary) << content;
        if (!reporter.ScrubDump(file)) std::_Exit(1);
        const std::string expected = "<" + std::string(32, '\0') + ">" + std::string(64, '\0') +
                                     std::string(32, '\0');
        if (ReadFile(file) != expected) std::_Exit(2);
        std::ofstream(file, std::ios::binary | std::ios::trunc);
        if (reporter.ScrubDump(file)) std::_Exit(3);  // empty file
        std::ofstream(file, std::ios::binary) << "plain";
        reporter.RegisterSecret("");  // ignored
        if (!reporter.ScrubDump(file)) std::_Exit(4);
        reporter.RegisterSecret("short");
        if (reporter.ScrubDump(file)) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarnelo
