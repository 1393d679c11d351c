/*
 * Drives the process-wide logger through real files: the fixture supplies a fresh folder, a test
 * opens the logger on it, writes records through the free Log functions and reads the JSON lines
 * back. Initialize decides where later records go and Close stops them, while identifiers set on
 * the instance outlive both, so the fixture has to reset them. The rotation tests measure one
 * record first and derive sizes from it. Others put obstacles in the folder, or let several
 * processes and threads write at once, and then check what arrived and where.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/other_user.h"

namespace quarnelo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A file that cannot be opened reads as an empty string, the same as an empty file, so checks that
// expect no content hold in both cases.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A trailing line feed adds no empty last line, so the size of the result is the number of records
// in a log file.
std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The order is that of the text, because ordered_json keeps members as they were inserted. With
// plain nlohmann::json they would come out sorted, and the checks on key order would prove
// nothing.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Each test gets its own folder and leaves the process-wide logger closed, with no identifiers.
class LoggerTest : public ::testing::Test {
 protected:
  // mkdtemp writes the generated name over the X characters, so the pattern has to be a writable
  // array rather than a pointer to a literal.
  void SetUp() override {
    char pattern[] = "/tmp/quarnelo-logger-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // The logger is closed before its folder is deleted. The identifiers need clearing by hand,
  // because Close keeps them and the next test in this process uses the same instance; a leftover
  // one would add keys to its records and change their length.
  void TearDown() override {
    Logger::Instance().Close();
    Logger::Instance().SetEngineInstanceId("");
    Logger::Instance().SetWorkspaceId("");
    fs::remove_all(dir_);
  }

  // The defaults are 10 MiB (10 * 1024 * 1024 = 10'485'760) per file and five files, a count that
  // includes the live one.
  LoggerOptions Options(std::uint64_t max_bytes = 10'485'760, int max_files = 5) const {
    LoggerOptions options;
    options.directory = dir_;
    options.process_name = "engine";
    options.max_file_bytes = max_bytes;
    options.max_files = max_files;
    return options;
  }
  fs::path Live() const { return dir_ / "engine.jsonl"; }
  // Number 1 is the most recently rotated file, and higher numbers are older.
  fs::path Rotated(int n) const { return dir_ / ("engine." + std::to_string(n) + ".jsonl"); }

  // Byte length of one "tick" record as this thread writes it (fixed: same text, same ids).
  std::uint64_t TickLength() {
    // The measurement happens in a subfolder that is removed again, so it neither leaves a file
    // for the tests that count directory entries nor adds to the live file under test. The logger
    // is closed on return, and the caller has to initialize it again.
    const fs::path probe = dir_ / "probe";
    LoggerOptions options = Options();
    options.directory = probe;
    EXPECT_TRUE(Logger::Instance().Initialize(options).ok());
    LogInfo("test.logger", "tick", "tick");
    Logger::Instance().Close();
    // The size covers the line end as well, which makes it the exact growth of a log file per
    // record.
    const std::uint64_t length = fs::file_size(probe / "engine.jsonl");
    fs::remove_all(probe);
    return length;
  }

  fs::path dir_;
};

TEST_F(LoggerTest, RecordHasTheKeysInOrderAndTheProcessAndThreadIds) {
  ASSERT_TRUE(Logger::Instance().Initialize(Options()).ok());
  // The fields are given as b before a, so the dump compared below would reveal any sorting.
  LogWarn("test.logger", "something_handled", "It was handled", Json{{"b", 1}, {"a", 2}});
  const auto lines = ReadLines(Live());
  ASSERT_EQ(lines.size(), 1u);
  const Json record = Json::parse(lines[0]);
  EXPECT_EQ(Keys(record), (std::vector<std::string>{"timestamp_utc", "level", "process", "pid",
                                                    "thread_id", "component", "event", "message",
                                                    "fields"}));
  EXPECT_TRUE(std::regex_match(record["timestamp_utc"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(record["level"], "warn");
  EXPECT_EQ(record["process"], "engine");
  EXPECT_EQ(record["pid"], static_cast<unsigned>(::getpid()));
  EXPECT_EQ(record["thread_id"], static_cast<unsigned>(::gettid()));
  EXPECT_EQ(record["component"], "test.logger");
  EXPECT_EQ(record["event"], "something_handled");
  EXPECT_EQ(record["message"], "It was handled");
  EXPECT_EQ(record["fields"].dump(), R"({"b":1,"a":2})");
  // Parsing drops whitespace between tokens and dump adds none, so the two texts are equal only if
  // the logger wrote none either.
  EXPECT_EQ(lines[0], record.dump()) << "compact output";
}

TEST_F(LoggerTest, FieldsKeyPresence) {
  struct Case {
    const char* name;
    Json fields;
    const char* written;  // nullptr: no "fields" key
  };
  // Null and empty containers lead to no key at all, while a scalar is written even when it is
  // false.
  const Case cases[] = {
      {"null", Json(), nullptr},
      {"empty object", Json::object(), nullptr},
      {"empty array", Json::array(), nullptr},
      {"string", Json("text"), R"("text")"},
      {"number", Json(1.5), "1.5"},
      {"boolean", Json(false), "false"},
      {"array", Json::array({1, "x"}), R"([1,"x"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Initialize appends to a file that already exists, so the previous case's file has to go
    // first or the count of one line below would fail. The logger is still open at this point; the
    // next Initialize makes it start a new file.
    fs::remove(Live());
    ASSERT_TRUE(Logger::Instance().Initialize(Options()).ok());
    LogInfo("test.logger", "fields", "m", c.fields);
    const auto lines = ReadLines(Live());
    ASSERT_EQ(lines.size(), 1u);
    const Json record = Json::parse(lines[0]);
    if (c.written == nullptr) {
      EXPECT_FALSE(record.contains("fields"));
    } else {
      EXPECT_EQ(record["fields"].dump(), c.written);
    }
  }
}

TEST_F(LoggerTest, IdentifiersAppearWhenSetBetweenMessageAndFields) {
  ASSERT_TRUE(Logger::Instance().Initialize(Options()).ok());
  LogInfo("c", "e", "before", Json{{"k", 1}});
  // The workspace id is set first on purpose: the expected keys below still have
  // engine_instance_id in front of it, so the position does not depend on the order of the calls.
  Logger::Instance().SetWorkspaceId("0123456789abcdef0123456789abcdef");
  LogInfo("c", "e", "workspace only", Json{{"k", 1}});
  Logger::Instance().SetEngineInstanceId("4a4b2a58-1111-4222-8333-444455556666");
  Logger::Instance().Close();
  ASSERT_TRUE(Logger::Instance().Initialize(Options()).ok());  // identifiers survive
  LogInfo("c", "e", "both", Json{{"k", 1}});
  // An empty string removes the key from later records instead of writing it with an empty value.
  Logger::Instance().SetWorkspaceId("");
  LogInfo("c", "e", "workspace removed");

  const auto lines = ReadLines(Live());
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> base = {"timestamp_utc", "level", "process",   "pid",
                                         "thread_id",     "component", "event", "message"};
  // Builds an expected key list from the eight fixed keys plus what follows them. It works by
  // appending, since both identifiers and the fields come after the message.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> keys = base;
    keys.insert(keys.end(), extra.begin(), extra.end());
    return keys;
  };
  EXPECT_EQ(Keys(Json::parse(lines[0])), with({"fields"}));
  EXPECT_EQ(Keys(Json::parse(lines[1])), with({"workspace_id", "fields"}));
  EXPECT_EQ(Keys(Json::parse(lines[2])), with({"engine_instance_id", "workspace_id", "fields"}));
  EXPECT_EQ(Keys(Json::parse(lines[3])), with({"engine_instance_id"}));
}

TEST_F(LoggerTest, LevelsBelowTheMinimumAreDropped) {
  ASSERT_TRUE(Logger::Instance().Initialize(Options()).ok());
  LogTrace("c", "e", "trace");
  LogDebug("c", "e", "debug");
  LogInfo("c", "e", "info");
  LogWarn("c", "e", "warn");
  LogError("c", "e", "error");
  // Level 7 is no enumerator, yet the record passes the minimum and is written under the fallback
  // name info. That is the second info in the expected list.
  Logger::Log(static_cast<LogLevel>(7), "c", "e", "unknown level", Json());
  LoggerOptions verbose = Options();
  verbose.min_level = LogLevel::kTrace;
  // Initialize may be called on an open logger: it takes the new options and goes on appending to
  // the same file, so the four earlier records are still there to be read.
  ASSERT_TRUE(Logger::Instance().Initialize(verbose).ok());
  LogTrace("c", "e", "trace now");

  std::vector<std::string> levels;
  for (const auto& line : ReadLines(Live())) levels.push_back(Json::parse(line)["level"]);
  EXPECT_EQ(levels, (std::vector<std::string>{"info", "warn", "error", "info", "trace"}));
}

TEST_F(LoggerTest, LogFailureAddsTheErrorCodeAndWin32) {
  struct Case {
    const char* name;
    Error error;
    Json fields;
    const char* expected_fields;
    const char* expected_message;
  };
  // A win32 value of 0 adds neither a field nor a suffix to the message. On this platform the
  // number is an errno, so 2 brings the system's text for ENOENT. In the last case both old values
  // are replaced where they stand: win32 stays first and error_code last, with path untouched
  // between them.
  const Case cases[] = {
      {"win32 0, no fields", Error("db.open", "Could not open"), Json(),
       R"({"error_code":"db.open"})", "Could not open"},
      {"non-object fields are dropped", Error("x.y", "Failed", 0), Json::array({1, 2}),
       R"({"error_code":"x.y"})", "Failed"},
      {"existing keys overwritten in place", Error("x.y", "Failed", 2),
       Json{{"win32", "old"}, {"path", "/a"}, {"error_code", "old"}},
       R"({"win32":2,"path":"/a","error_code":"x.y"})", "Failed (win32=2: No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Live());
    ASSERT_TRUE(Logger::Instance().Initialize(Options()).ok());
    LogFailure("c", "failed", c.error, c.fields);
    const auto lines = ReadLines(Live());
    ASSERT_EQ(lines.size(), 1u);
    const Json record = Json::parse(lines[0]);
    EXPECT_EQ(record["level"], "error");
    EXPECT_EQ(record["message"], c.expected_message);
    EXPECT_EQ(record["fields"].dump(), c.expected_fields);
  }
}

TEST_F(LoggerTest, TextIsEscapedAndInvalidUtf8Replaced) {
  ASSERT_TRUE(Logger::Instance().Initialize(Options()).ok());
  // A raw line feed would split the record into two lines and break every reader that takes one
  // line as one record, so control characters have to leave as escapes. Valid UTF-8, here the two
  // bytes c3 a9, stays as it is.
  LogInfo("c", "e", "line one\nline two\t\x1f \"q\" \\ caf\xc3\xa9");
  // Each invalid byte is replaced by its own U+FFFD, bytes ef bf bd: ff fe gives two of them, and
  // the lone lead byte c3 gives one. With its default settings nlohmann's dump throws on such
  // input, so replacing is what lets the record be written.
  LogInfo("c", "e", std::string("bad \xff\xfe byte"), Json{{"v", std::string("\xc3")}});
  const std::string content = ReadFile(Live());
  const auto lines = ReadLines(Live());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("message":"line one\nline two\t\u001f \"q\" \\ café")"),
            std::string::npos);
  EXPECT_EQ(Json::parse(lines[1])["message"], "bad \xef\xbf\xbd\xef\xbf\xbd byte");
  EXPECT_EQ(Json::parse(lines[1])["fields"]["v"], "\xef\xbf\xbd");
}

TEST_F(LoggerTest, SecretsAndSensitiveKeysAreRedacted) {
  ASSERT_TRUE(Logger::Instance().Initialize(Options()).ok());
  ASSERT_TRUE(Logger::Instance().redactor().RegisterSecret("live_sk_0123456789"));
  // The two fields take different routes: "anything" is not a registered secret and goes because
  // of its key, whereas the url keeps its text and loses only the secret inside it.
  LogInfo("c", "e", "key live_sk_0123456789 used",
          Json{{"stream_key", "anything"}, {"url", "rtmp://x/live_sk_0123456789"}});
  const std::string content = ReadFile(Live());
  // Searching the raw file covers the whole line, including the parts that the parsed checks below
  // do not look at.
  EXPECT_EQ(content.find("live_sk_0123456789"), std::string::npos);
  const Json record = Json::parse(ReadLines(Live()).at(0));
  EXPECT_EQ(record["message"], "key [REDACTED] used");
  EXPECT_EQ(record["fields"].dump(), R"({"stream_key":"[REDACTED]","url":"rtmp://x/[REDACTED]"})");
}

TEST_F(LoggerTest, NothingIsWrittenWhileClosed) {
  ASSERT_TRUE(Logger::Instance().Initialize(Options()).ok());
  LogInfo("c", "e", "written");
  Logger::Instance().Close();
  Logger::Instance().Close();  // closing twice does nothing
  LogError("c", "e", "dropped");
  // Counted before the next Initialize, while the file can only hold the one record written when
  // the logger was open.
  EXPECT_EQ(ReadLines(Live()).size(), 1u);

  // The second half repeats the check with the standard-error copy switched on, since closing has
  // to silence that output as well as the file.
  LoggerOptions with_stderr = Options();
  with_stderr.to_stderr = true;
  ASSERT_TRUE(Logger::Instance().Initialize(with_stderr).ok());
  Logger::Instance().Close();
  ::testing::internal::CaptureStderr();
  LogError("c", "e", "dropped too");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LoggerTest, StderrCopyIsTheSameLine) {
  LoggerOptions options = Options();
  options.to_stderr = true;
  ASSERT_TRUE(Logger::Instance().Initialize(options).ok());
  ::testing::internal::CaptureStderr();
  LogInfo("c", "e", "to both");
  const std::string copied = ::testing::internal::GetCapturedStderr();
  // Comparing with the whole file rather than a parsed line means the line end has to be in the
  // copy too.
  EXPECT_EQ(copied, ReadFile(Live()));
}

TEST_F(LoggerTest, AFailedInitializeLeavesTheLoggerWritingNothing) {
  // The options, standard-error copy included, are taken before the live file is opened; only the
  // open flag keeps this record off standard error.
  LoggerOptions options = Options();
  options.to_stderr = true;
  fs::create_directories(Live());  // a folder where the live file belongs
  Status initialized = Logger::Instance().Initialize(options);
  ASSERT_TRUE(initialized.failed());
  EXPECT_EQ(initialized.error().code, "logger.open_file");
  ::testing::internal::CaptureStderr();
  LogError("c", "e", "not initialized");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A reader of the FIFO at `path` that never waits: a logger that opened the FIFO by mistake then
// neither hangs nor goes unnoticed, since what it wrote can be read here.
class FifoReader {
 public:
  // O_NONBLOCK lets the open return although nobody has the writing end; a blocking one would wait
  // for a writer. Having a reader in place matters for the logger's side too: opening a FIFO for
  // writing without one either blocks or, with O_NONBLOCK, fails with ENXIO, and a mistaken write
  // would not show up here.
  explicit FifoReader(const fs::path& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~FifoReader() { ::close(fd_); }
  // The descriptor has one owner; a copy would close the same number a second time, by when it may
  // belong to another file.
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  // The loop ends on 0, when no writer has the FIFO open, and also on -1, which a non-blocking
  // read returns when a writer is connected but nothing is waiting. What has been read is
  // consumed, so a second call returns only newer bytes.
  std::string Received() const {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }

 private:
  int fd_ = -1;
};

TEST_F(LoggerTest, InitializeFailures) {
  // Opens the logger successfully first, so the failing calls below start from one that is in use.
  ASSERT_TRUE(Logger::Instance().Initialize(Options()).ok());
  const fs::path plain_file = dir_ / "plain";
  // The temporary stream is destroyed at the end of the statement, so the byte is on file and the
  // file closed before any case uses it.
  std::ofstream(plain_file) << "x";
  fs::create_directories(dir_ / "blocked" / "engine.jsonl");
  fs::create_directories(dir_ / "fifo");
  const FifoReader fifo(dir_ / "fifo" / "engine.jsonl");

  struct Case {
    const char* name;
    fs::path directory;
    std::string process_name;
    const char* code;
    std::uint32_t win32;
  };
  // The win32 field carries an errno here: creating "logs" below the regular file "plain" fails
  // with ENOTDIR. An object of the wrong kind under the live name is reported with 0 and explained
  // by the message checked below.
  const Case cases[] = {
      {"empty process name", dir_, "", "logger.invalid_process", 0},
      {"folder under a file", plain_file / "logs", "engine", "logger.create_directory", ENOTDIR},
      {"live path is a folder", dir_ / "blocked", "engine", "logger.open_file", 0},
      {"live path is a FIFO", dir_ / "fifo", "engine", "logger.open_file", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerOptions options = Options();
    options.directory = c.directory;
    options.process_name = c.process_name;
    const Status status = Logger::Instance().Initialize(options);
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, c.code);
    EXPECT_EQ(status.error().win32, c.win32);
    if (std::string_view(c.code) == "logger.open_file") {
      EXPECT_EQ(status.error().message, "Could not open the log file: " +
                                            (c.directory / "engine.jsonl").string() +
                                            " is not a regular file of yours; move it away");
    }
  }
  EXPECT_EQ(fifo.Received(), "");
}

// Whatever comes to stand under the live name, or in place of the whole folder, the logger writes
// only into a regular file of its own in the folder it opened: never into a FIFO (which would
// hold it until somebody read, and hand them the records), never through a link.
TEST_F(LoggerTest, WritesOnlyIntoItsOwnFileInItsOwnFolder) {
  const fs::path logs = dir_ / "logs";
  const fs::path live = logs / "engine.jsonl";
  const fs::path moved = dir_ / "logs.moved";
  const fs::path elsewhere = dir_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> arrange;  // after the first record
    bool fifo;                      // a FIFO ends up under the live name
    fs::path first_file;            // where the first record is found afterwards
    int records_there;              // how many of the two records are there
    bool root_only;
  };
  const Case cases[] = {
      {"the folder swapped for one holding a FIFO",
       [&] { fs::rename(logs, moved); fs::create_directories(logs); }, true, moved / "engine.jsonl",
       2, false},
      {"a FIFO under the live name", [&] { fs::remove(live); }, true, "", 0, false},
      {"a link under the live name",
       [&] {
         fs::remove(live);
         std::ofstream(elsewhere).flush();
         fs::create_symlink(elsewhere, live);
       },
       false, "", 0, false},
      {"another user's file under the live name",
       [&] {
         fs::remove(live);
         std::ofstream(live).flush();
         const test::OtherAccount other = test::OtherUser().value();
         ASSERT_EQ(::chown(live.c_str(), other.uid, other.gid), 0);
       },
       false, "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another account takes root. Only this case is passed over: GTEST_SKIP would
    // return from the test and drop the remaining work with it.
    if (c.root_only && !test::WhyNotRootForOtherUsers().empty()) {
      std::cout << "skipped \"" << c.name << "\": " << test::WhyNotRootForOtherUsers() << "\n";
      continue;
    }
    std::error_code ignored;
    // Leftovers of the previous case would spoil this one, above all "elsewhere", whose mere
    // existence turns on a check below. remove_all deletes a link itself and not its target, and
    // the error code overload accepts that some of the paths are missing.
    for (const fs::path& path : {logs, moved, elsewhere}) fs::remove_all(path, ignored);
    LoggerOptions options = Options();
    options.directory = logs;
    options.to_stderr = true;
    // The folder was just removed, so Initialize also has to create it here.
    ASSERT_TRUE(Logger::Instance().Initialize(options).ok());
    LogInfo("test.logger", "first", "first");
    c.arrange();
    std::optional<FifoReader> fifo;
    // mkfifo needs a free name in an existing folder, so this comes after arrange has provided
    // both. It also has to come before the second record, so that the reader is in place when the
    // logger writes.
    if (c.fifo) fifo.emplace(live);
    ::testing::internal::CaptureStderr();
    LogInfo("test.logger", "second", "second");
    const std::string copied = ::testing::internal::GetCapturedStderr();
    Logger::Instance().Close();
    // A record that finds no acceptable file must still reach standard error in full.
    EXPECT_NE(copied.find("\"event\":\"second\""), std::string::npos) << "stderr keeps the copy";
    if (fifo) {
      EXPECT_EQ(fifo->Received(), "");
    }
    if (c.records_there > 0) {
      EXPECT_EQ(ReadLines(c.first_file).size(), static_cast<std::size_t>(c.records_there));
    }
    // symlink_status looks at the name itself, so a link is not taken for the regular file it
    // points to. A regular file found here is not one the logger may use, and it must have stayed
    // empty.
    if (fs::is_regular_file(fs::symlink_status(live))) {
      EXPECT_EQ(ReadFile(live), "");
    }
    // Only the link case creates this target; one byte in it would mean the logger wrote through
    // the link.
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(ReadFile(elsewhere), "");
    }
  }
}

TEST_F(LoggerTest, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  const std::uint64_t tick = TickLength();
  struct Case {
    const char* name;
    std::uint64_t existing_bytes;
    bool rotated;
  };
  const std::uint64_t limit = 10'485'760;
  // The limit itself is still allowed: limit - tick plus one tick gives exactly the limit and
  // stays, while one byte more would give limit + 1 and rotates first. A file that is already too
  // long is not cut on opening but rotated by the next record.
  const Case cases[] = {
      {"line makes the file exactly the limit", limit - tick, false},
      {"one byte more rotates first", limit - tick + 1, true},
      {"file already past the limit at open", limit + 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Live());
    fs::remove(Rotated(1));
    { std::ofstream(Live()).flush(); }
    // Sets the size without writing 10 MiB of records; the added bytes read as zeros. The file has
    // to exist already, which the empty stream above takes care of.
    fs::resize_file(Live(), c.existing_bytes);
    ASSERT_TRUE(Logger::Instance().Initialize(Options()).ok());
    LogInfo("test.logger", "tick", "tick");
    Logger::Instance().Close();
    if (c.rotated) {
      // The old file moves away with its size unchanged, so the new line went into the fresh live
      // file and not into this one.
      EXPECT_EQ(fs::file_size(Rotated(1)), c.existing_bytes);
      EXPECT_EQ(fs::file_size(Live()), tick);
    } else {
      EXPECT_FALSE(fs::exists(Rotated(1)));
      EXPECT_EQ(fs::file_size(Live()), limit);
    }
  }
}

TEST_F(LoggerTest, RotationKeepsMaxFilesWithTheNewestFirst) {
  const std::uint64_t tick = TickLength();
  ASSERT_TRUE(Logger::Instance().Initialize(Options(tick, 5)).ok());  // one record per file
  // The fields make each record longer than the limit of one plain tick. Such a record is still
  // written whole, and the next one finds the file past the limit and rotates it.
  for (int i = 0; i < 7; ++i) LogInfo("test.logger", "tick", "tick", Json(i));
  Logger::Instance().Close();
  // Records 0..6: the live file holds 6, rotated 1..4 hold 5..2; 0 and 1 are gone.
  EXPECT_EQ(Json::parse(ReadLines(Live()).at(0))["fields"], 6);
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Json::parse(ReadLines(Rotated(n)).at(0))["fields"], 6 - n);
  }
  EXPECT_FALSE(fs::exists(Rotated(5)));
  // Four rotated files plus the live one make five; the count also shows that the logger leaves no
  // helper file behind in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 5);
}

TEST_F(LoggerTest, MaxFilesBelowOneKeepsTheLiveFileAndOneRotated) {
  const std::uint64_t tick = TickLength();
  ASSERT_TRUE(Logger::Instance().Initialize(Options(tick, 0)).ok());
  for (int i = 0; i < 3; ++i) LogInfo("test.logger", "tick", "tick", Json(i));
  Logger::Instance().Close();
  // A maximum of 0 behaves like 2: of records 0 to 2 the live file holds the last, rotated file 1
  // the one before, and record 0 is gone.
  EXPECT_EQ(Json::parse(ReadLines(Live()).at(0))["fields"], 2);
  EXPECT_EQ(Json::parse(ReadLines(Rotated(1)).at(0))["fields"], 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(LoggerTest, FailedRotationKeepsAppendingInsteadOfTruncating) {
  const std::uint64_t tick = TickLength();
  // A non-empty folder where rotated file 1 belongs: the live file cannot be renamed onto it.
  fs::create_directories(Rotated(1));
  std::ofstream(Rotated(1) / "occupied") << "x";
  ASSERT_TRUE(Logger::Instance().Initialize(Options(tick, 2)).ok());
  for (int i = 0; i < 3; ++i) LogInfo("test.logger", "tick", "tick", Json(i));
  Logger::Instance().Close();
  const auto lines = ReadLines(Live());
  // The limit is passed from the second record on, but each attempt to rotate fails, so all three
  // lines gather in the live file in their original order.
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Json::parse(lines[i])["fields"], i);
}

// Every engine of one data root writes the same file name; a rotation by one must not make the
// other write into a renamed, deleted or truncated file.
TEST_F(LoggerTest, ProcessesSharingTheFolderKeepEveryRecordExactlyOnce) {
  constexpr int kWriters = 2;
  // Two writers make 800 records in all. Even with one record per file that stays below the
  // maximum of 1'000 files set in the child, so none can be rotated out of existence.
  constexpr int kRecords = 400;
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    // This process has not opened the logger in this test, so each child opens the files for
    // itself, as separate engines would, and shares no descriptor with the other.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit in either outcome. Returning instead would run TearDown and
    // delete the folder while the other writer still uses it, and then carry on with the remaining
    // tests in a second process.
    if (child == 0) {
      // Small files, and enough of them that rotation deletes none of these records.
      if (Logger::Instance().Initialize(Options(2'000, 1'000)).failed()) ::_exit(1);
      for (int n = 0; n < kRecords; ++n) {
        LogInfo("test.logger", "tick", "tick", Json{{"writer", writer}, {"n", n}});
      }
      Logger::Instance().Close();
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Counts how often each pair of writer and number occurs across the live and rotated files. 800
  // different pairs mean none was lost, and a count of 1 for each means none was written twice.
  std::map<std::pair<int, int>, int> seen;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    for (const std::string& line : ReadLines(entry.path())) {
      const Json fields = Json::parse(line)["fields"];
      ++seen[{fields["writer"].get<int>(), fields["n"].get<int>()}];
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kRecords));
  for (const auto& [record, count] : seen) {
    EXPECT_EQ(count, 1) << "writer " << record.first << " record " << record.second;
  }
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  // Rotation happens during the burst without deleting anything: 50 files of 64 KiB hold over 3
  // MB, room for 1'800 records of about 1'800 bytes, and the longest message here has 150.
  ASSERT_TRUE(Logger::Instance().Initialize(Options(64 * 1024, 50)).ok());
  constexpr int kThreads = 6;
  constexpr int kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) {
        // Length and letter both follow from t: thread 0 writes 100 times a, thread 5 writes 150
        // times f. A record that mixed two threads would therefore not match the text rebuilt from
        // its own t.
        LogInfo("test.logger", "burst", std::string(100 + t * 10, 'a' + t), Json{{"t", t}, {"i", i}});
      }
    });
  }
  // All threads must be done before Close, because records logged to a closed logger are dropped
  // and the total would fall short.
  for (auto& thread : threads) thread.join();
  Logger::Instance().Close();
  int total = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    for (const auto& line : ReadLines(entry.path())) {
      const Json record = Json::parse(line);  // throws on a torn line
      const int t = record["fields"]["t"];
      EXPECT_EQ(record["message"], std::string(100 + t * 10, 'a' + t));
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kRecords);
}

TEST(LogLevelNameTest, NamesEveryLevelAndInfoForOthers) {
  const std::pair<int, const char*> cases[] = {{0, "trace"}, {1, "debug"}, {2, "info"},
                                               {3, "warn"},  {4, "error"}, {5, "info"},
                                               {-1, "info"}};
  // 5 and -1 lie just outside the two ends of the valid range 0 to 4.
  for (const auto& [value, name] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(LogLevelName(static_cast<LogLevel>(value)), name);
  }
}

}  // namespace
}  // namespace quarnelo
