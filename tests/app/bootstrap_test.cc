/*
 * Exercises how the engine takes in its start-up payload: parsing the JSON text, reading it from
 * an inherited descriptor or a file, and sweeping up files left behind. The fixture makes a
 * session token and a valid payload through the shell's own helpers; tests then alter one part of
 * it, feed it in as text, pipe or file, and compare the error code. Where a descriptor or file is
 * involved, they also check whether it survives the call. The private folder and its environment
 * variable have to be in place before a token or payload is made.
 */
#include "app/bootstrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/logger.h"
#include "quarnelo-shell/shell_support.h"
#include "support/other_user.h"

namespace quarnelo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A private folder per test, with the user-protection key kept inside it.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarnelo-bootstrap-XXXXXX";
    // mkdtemp rewrites the X characters in place, so the pattern has to be a writable array, and
    // dir_ can be taken from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    Result<Bytes> token = shell::NewSessionToken();
    ASSERT_TRUE(token.ok());
    token_ = *token;
  }
  void TearDown() override {
    // The sweep test logs into a folder below dir_, so the process-wide logger is closed before
    // that folder is removed.
    Logger::Instance().Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Builds the text with the shell's writer and parses it again, so that a test can change single
  // members. An empty argument selects token_, which means an empty token cannot be requested
  // here.
  Json ValidPayload(Bytes token = {}) {
    shell::PayloadSpec spec{"0123456789abcdef0123456789abcdef", "/work/space", 1, 19,
                            token.empty() ? token_ : token};
    Result<std::string> text = shell::MakeBootstrapPayload(spec);
    EXPECT_TRUE(text.ok());
    return Json::parse(*text);
  }

  fs::path WriteFile(const std::string& name, std::string_view content) {
    const fs::path path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a reader opens the path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
  Bytes token_;
};

TEST_F(BootstrapTest, ParsesAValidPayload) {
  Json payload = ValidPayload();
  // Neither a changed minor number nor an unknown member may cause a refusal, and the new minor
  // has to come through in the result.
  payload["protocol_minor"] = 7;
  payload["unknown_member"] = "ignored";
  Result<BootstrapPayload> parsed = ParseBootstrapPayload(payload.dump());
  ASSERT_TRUE(parsed.ok()) << parsed.error().code;
  EXPECT_EQ(parsed->schema_version, 1);
  EXPECT_EQ(parsed->workspace_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(parsed->workspace_path, "/work/space");
  EXPECT_EQ(parsed->protocol_major, 1u);
  EXPECT_EQ(parsed->protocol_minor, 7u);
  EXPECT_EQ(parsed->session_token, token_);
}

TEST_F(BootstrapTest, SizeLimitIsInclusiveAt65536Bytes) {
  Json payload = ValidPayload();
  payload["padding"] = "";
  // Measured with the empty padding member already present, so its key, quotes and comma are
  // counted. Each x then adds one byte: a base of 400 would get 65,136 of them and end at exactly
  // 65,536.
  const std::size_t base = payload.dump().size();
  payload["padding"] = std::string(kBootstrapMaxBytes - base, 'x');
  const std::string exact = payload.dump();
  ASSERT_EQ(exact.size(), kBootstrapMaxBytes);
  EXPECT_TRUE(ParseBootstrapPayload(exact).ok());
  // A trailing space is legal JSON, so at 65,537 bytes the size is the only reason left to refuse
  // this text.
  Result<BootstrapPayload> over = ParseBootstrapPayload(exact + " ");
  ASSERT_TRUE(over.failed());
  EXPECT_EQ(over.error().code, "bootstrap.too_large");
  EXPECT_EQ(over.error().message, "The bootstrap payload is implausibly large");
}

TEST_F(BootstrapTest, RefusesPayloadsInRuleOrder) {
  const Json valid = ValidPayload();
  // Both helpers work on a copy, so each row differs from the valid payload in one member and no
  // row affects another. Passing nullptr stores a JSON null, which is a different case from
  // erasing the key.
  auto with = [&](const char* key, Json value) {
    Json copy = valid;
    copy[key] = std::move(value);
    return copy.dump();
  };
  auto without = [&](const char* key) {
    Json copy = valid;
    copy.erase(key);
    return copy.dump();
  };
  // Goes through the normal payload writer, so its encoding and protection are valid and only the
  // length check can refuse it.
  Result<Bytes> short_token = RandomBytes(16);
  ASSERT_TRUE(short_token.ok());
  // Valid base64 around a blob bound to different entropy: it passes the encoding check and fails
  // only when the protection is undone.
  Result<Bytes> foreign = DpapiProtect(token_, kSessionTokenDescription, AsBytes("other entropy"));
  ASSERT_TRUE(foreign.ok());
  struct Case {
    const char* name;
    std::string text;
    const char* code;
    const char* message;
  };
  // The first three rows also lack a schema version, yet must report malformed, which shows that
  // parsing is judged before the members. The text "abc" is not base64 because its three
  // characters do not fill a group of four.
  const Case cases[] = {
      {"not JSON", "{", "bootstrap.malformed", "The bootstrap file is not valid JSON"},
      {"array", "[1,2]", "bootstrap.malformed", nullptr},
      {"invalid UTF-8", "{\"workspace_id\":\"\xff\"}", "bootstrap.malformed", nullptr},
      {"schema 2", with("schema_version", 2), "bootstrap.schema_version",
       "The bootstrap file uses an unsupported schema version"},
      {"schema as text", with("schema_version", "1"), "bootstrap.schema_version", nullptr},
      {"schema null", with("schema_version", nullptr), "bootstrap.schema_version", nullptr},
      {"schema absent", without("schema_version"), "bootstrap.schema_version", nullptr},
      {"no workspace id", without("workspace_id"), "bootstrap.incomplete",
       "The bootstrap file is missing workspace information"},
      {"workspace path empty", with("workspace_path", ""), "bootstrap.incomplete", nullptr},
      {"workspace id a number", with("workspace_id", 5), "bootstrap.incomplete", nullptr},
      {"no token", without("session_token_dpapi_base64"), "bootstrap.token_encoding",
       "The bootstrap session token is not valid base64"},
      {"token not base64", with("session_token_dpapi_base64", "abc"), "bootstrap.token_encoding",
       nullptr},
      {"token of another entropy", with("session_token_dpapi_base64", Base64Encode(*foreign)),
       "crypto.dpapi.unprotect", nullptr},
      {"16-byte token", ValidPayload(*short_token).dump(), "bootstrap.token_length",
       "The bootstrap session token has the wrong length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<BootstrapPayload> parsed = ParseBootstrapPayload(c.text);
    ASSERT_TRUE(parsed.failed());
    EXPECT_EQ(parsed.error().code, c.code);
    // A null message means that only the code is compared. The system error number is skipped as
    // well, so the unprotect row makes no claim about it.
    if (c.message != nullptr) {
      EXPECT_EQ(parsed.error().message, c.message);
      EXPECT_EQ(parsed.error().win32, 0u);
    }
  }
}

// A schema version of 1.5 is cut to 1 and accepted. The text "1" for the major number and -3 for
// the minor number both end up as 0 without failing the parse.
TEST_F(BootstrapTest, NumbersWithFractionsAreTruncatedAndWrongTypesReadAsAbsent) {
  Json payload = ValidPayload();
  payload["schema_version"] = 1.5;
  payload["protocol_major"] = "1";
  payload["protocol_minor"] = -3;
  Result<BootstrapPayload> parsed = ParseBootstrapPayload(payload.dump());
  ASSERT_TRUE(parsed.ok()) << parsed.error().code;
  EXPECT_EQ(parsed->protocol_major, 0u);
  EXPECT_EQ(parsed->protocol_minor, 0u);
}

// Pipe helpers: the read end plays the inherited descriptor, so it is not close-on-exec (an
// inherited descriptor never is).
struct Pipe {
  // Nothing here closes the ends on destruction; each test closes them or hands the read end to
  // the reader.
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end = ends[0];
    write_end = ends[1];
    // Clears the flag that pipe2 set on both ends; with it still set, the reader would refuse the
    // descriptor as one of the engine's own.
    EXPECT_EQ(::fcntl(read_end, F_SETFD, 0), 0);
  }
};

// Tells only whether the number is in use, so it has to be asked before another open could reuse
// that number.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(BootstrapTest, ReadsFromAnInheritedDescriptorAndClosesIt) {
  Pipe pipe;
  const std::string text = ValidPayload().dump();
  std::thread writer([&] {
    // Written in small pieces, so the reader has to collect several chunks.
    for (std::size_t at = 0; at < text.size(); at += 100) {
      // The last piece may be shorter: 250 bytes would go out as 100, 100 and 50.
      const std::size_t n = std::min<std::size_t>(100, text.size() - at);
      ASSERT_GT(::write(pipe.write_end, text.data() + at, n), 0);
    }
    ::close(pipe.write_end);
  });
  Result<BootstrapPayload> parsed = ReadBootstrapFromHandle(pipe.read_end);
  // Joined before the assertions, because a failing ASSERT returns at once and destroying a thread
  // that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(parsed.ok()) << parsed.error().code;
  EXPECT_EQ(parsed->session_token, token_);
  EXPECT_FALSE(IsOpen(pipe.read_end));
}

TEST_F(BootstrapTest, DescriptorFailures) {
  {
    SCOPED_TRACE("writer closed without writing");
    Pipe pipe;
    ::close(pipe.write_end);
    // End of file with no bytes at all has its own code and is not reported as malformed JSON.
    Result<BootstrapPayload> parsed = ReadBootstrapFromHandle(pipe.read_end);
    ASSERT_TRUE(parsed.failed());
    EXPECT_EQ(parsed.error().code, "bootstrap.empty");
    EXPECT_EQ(parsed.error().message, "The inherited handle carried no bootstrap payload");
    EXPECT_FALSE(IsOpen(pipe.read_end));
  }
  {
    SCOPED_TRACE("more than 65,536 bytes");
    Pipe pipe;
    std::thread writer([&] {
      const std::string chunk(4096, ' ');
      // 17 chunks of 4,096 bytes make 69,632, which is over the limit. That can also exceed what a
      // pipe buffers, so the writing is done on a second thread while the reader drains it.
      for (int i = 0; i < 17; ++i) {
        if (::write(pipe.write_end, chunk.data(), chunk.size()) < 0) break;
      }
      ::close(pipe.write_end);
    });
    Result<BootstrapPayload> parsed = ReadBootstrapFromHandle(pipe.read_end);
    writer.join();
    ASSERT_TRUE(parsed.failed());
    EXPECT_EQ(parsed.error().code, "bootstrap.too_large");
    EXPECT_FALSE(IsOpen(pipe.read_end));
  }
  {
    SCOPED_TRACE("a descriptor number that is not open");
    Pipe pipe;
    ::close(pipe.read_end);
    ::close(pipe.write_end);
    // The number is in the valid range but no longer open, so the failure carries EBADF and a
    // different code from the numbers refused below.
    Result<BootstrapPayload> parsed = ReadBootstrapFromHandle(pipe.read_end);
    ASSERT_TRUE(parsed.failed());
    EXPECT_EQ(parsed.error().code, "bootstrap.handle_read");
    EXPECT_EQ(parsed.error().win32, static_cast<std::uint32_t>(EBADF));
  }
  {
    // The engine's own descriptors (its shutdown eventfd, whose read would block for good, its
    // log, its database) are close-on-exec; even one carrying a payload is refused and kept.
    SCOPED_TRACE("a close-on-exec descriptor is the engine's own and stays open");
    Pipe pipe;
    ASSERT_EQ(::fcntl(pipe.read_end, F_SETFD, FD_CLOEXEC), 0);
    const std::string text = ValidPayload().dump();
    // A payload this small fits in the pipe's buffer, so no writer thread is needed.
    ASSERT_EQ(::write(pipe.write_end, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(pipe.write_end);
    Result<BootstrapPayload> parsed = ReadBootstrapFromHandle(pipe.read_end);
    ASSERT_TRUE(parsed.failed());
    EXPECT_EQ(parsed.error().code, "bootstrap.invalid_handle");
    EXPECT_EQ(parsed.error().message, "The bootstrap handle is not valid");
    EXPECT_TRUE(IsOpen(pipe.read_end));
    ::close(pipe.read_end);
  }
  // Zero is standard input, 1 << 31 is one more than the largest int, and all bits set would turn
  // into -1 if narrowed to an int.
  for (std::uint64_t invalid : {std::uint64_t{0}, std::uint64_t{1} << 31, ~std::uint64_t{0}}) {
    SCOPED_TRACE(invalid);
    Result<BootstrapPayload> parsed = ReadBootstrapFromHandle(invalid);
    ASSERT_TRUE(parsed.failed());
    EXPECT_EQ(parsed.error().code, "bootstrap.invalid_handle");
    EXPECT_EQ(parsed.error().message, "The bootstrap handle is not valid");
  }
}

TEST_F(BootstrapTest, ReadsAPayloadFileAndDeletesIt) {
  const fs::path path = WriteFile("bootstrap-0123.json", ValidPayload().dump());
  Result<BootstrapPayload> parsed = ReadBootstrapFromFile(path);
  ASSERT_TRUE(parsed.ok()) << parsed.error().code;
  EXPECT_EQ(parsed->session_token, token_);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(BootstrapTest, PayloadFileCases) {
  // No process opens the other end, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "bootstrap-fifo.json").c_str(), 0600), 0);
  const fs::path payload = WriteFile("payload.json", ValidPayload().dump());
  // The link leads to a valid payload, so a refusal can only come from its being a link.
  fs::create_symlink(payload, dir_ / "bootstrap-link.json");
  const fs::path theirs = WriteFile("bootstrap-theirs.json", ValidPayload().dump());
  const std::optional<test::OtherAccount> other =
      test::WhyNotRootForOtherUsers().empty() ? test::OtherUser() : std::nullopt;
  // Giving a file away needs privileges. Without them root is false, and the row below expects the
  // file to be read and deleted like the user's own.
  const bool root = other && ::chown(theirs.c_str(), other->uid, other->gid) == 0;
  struct Case {
    const char* name;
    fs::path path;
    const char* code;  // nullptr: parsed
    bool exists_after;
  };
  const Case cases[] = {
      {"missing file", dir_ / "bootstrap-none.json", "bootstrap.not_found", false},
      {"invalid content is deleted too", WriteFile("bootstrap-bad.json", "not json"),
       "bootstrap.malformed", false},
      {"oversized file", WriteFile("bootstrap-big.json", std::string(70000, ' ')),
       "bootstrap.too_large", false},
      {"a FIFO neither blocks nor is deleted", dir_ / "bootstrap-fifo.json",
       "bootstrap.not_found", true},
      {"a folder", dir_, "bootstrap.not_found", true},
      {"a device", "/dev/zero", "bootstrap.not_found", true},
      {"a link is not followed", dir_ / "bootstrap-link.json", "bootstrap.not_found", true},
      {"another user's file is neither read nor deleted", theirs, root ? "bootstrap.not_found" : nullptr,
       root},
      {"another name is read but kept", WriteFile("settings.json", ValidPayload().dump()), nullptr,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<BootstrapPayload> parsed = ReadBootstrapFromFile(c.path);
    if (c.code == nullptr) {
      EXPECT_TRUE(parsed.ok());
    } else {
      EXPECT_TRUE(parsed.failed());
      // EXPECT is used so that the existence check below still runs for a failing row; this guard
      // keeps error() from being called on a success.
      if (parsed.failed()) {
        EXPECT_EQ(parsed.error().code, c.code);
        EXPECT_EQ(parsed.error().win32, 0u);
      }
    }
    std::error_code ec;
    // symlink_status looks at the link itself, so the link row checks that the link remains and
    // not its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path, ec)), c.exists_after);
  }
}

// Moves both the access and the modification time back, and acts on a link itself instead of its
// target.
void SetAge(const fs::path& path, int seconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  times[0].tv_sec -= seconds;
  times[1].tv_sec -= seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

int CountEvents(const fs::path& log, std::string_view event) {
  std::ifstream in(log);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (Json::parse(line, nullptr, false).value("event", "") == event) ++count;
  }
  return count;
}

TEST_F(BootstrapTest, SweepDeletesOnlyAbandonedPayloadFiles) {
  LoggerOptions options;
  options.directory = dir_ / "logs";
  // Has to run before the sweep, because the removals are counted from this log at the end.
  ASSERT_TRUE(Logger::Instance().Initialize(options).ok());
  const fs::path runtime = dir_ / "runtime";
  fs::create_directories(runtime);
  struct Case {
    const char* name;
    int age_seconds;
    bool folder;
    bool removed;
  };
  // Rows vary the name, the age or the kind of entry. The ages lie on either side of the sweep's
  // limit: 30 seconds is kept, 600 is old enough to go.
  const Case cases[] = {
      {"bootstrap-1.json", 600, false, true},
      {"Bootstrap-1.json", 600, false, false},
      {"bootstrap-1.txt", 600, false, false},
      {"bootstrap-2.json", 600, true, false},
      {"bootstrap-3.json", 30, false, false},
      // An interrupted writer's temporary holds the protected token as well.
      {"bootstrap-4.json.tmp", 600, false, true},
      {"bootstrap-5.json.tmp", 30, false, false},
      {"bootstrap-6.tmp", 600, false, false},
  };
  for (const Case& c : cases) {
    if (c.folder) {
      fs::create_directories(runtime / c.name);
    } else {
      std::ofstream(runtime / c.name) << "{}";
    }
    // Done after the content is written, since writing would set the modification time to now
    // again.
    SetAge(runtime / c.name, c.age_seconds);
  }
  SweepStaleBootstrapFiles(runtime.string());
  int removed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(runtime / c.name), !c.removed);
    // A true flag adds one, so the table itself gives the expected number of log events, here two.
    removed += c.removed;
  }
  EXPECT_EQ(CountEvents(dir_ / "logs" / "engine.jsonl", "stale_bootstrap_removed"), removed);
  SweepStaleBootstrapFiles((dir_ / "absent").string());  // a missing folder is no error
}

// The match is case-sensitive and needs the dash, though nothing has to follow it:
// "bootstrap-.json" passes and "bootstrap.json" does not. A matching folder name does not help a
// file with another name.
TEST(IsBootstrapFileNameTest, ComparesTheLastComponent) {
  const std::pair<const char*, bool> cases[] = {
      {"bootstrap-0123.json", true},
      {"/run/x/bootstrap-0123.json", true},
      {"bootstrap-.json", true},
      {"Bootstrap-1.json", false},
      {"bootstrap-1.JSON", false},
      {"bootstrap-1.txt", false},
      {"bootstrap.json", false},
      {"/tmp/bootstrap-dir/other.json", false},
      {"", false},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(IsBootstrapFileName(path), expected);
  }
}

}  // namespace
}  // namespace quarnelo
