// The host program, with the test playing the engine: it builds the exchange, starts
// quarnelo-plugin-host with the four descriptors and reads what the host leaves behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/shared_memory.h"
#include "platform/spawn.h"
#include "plugin/exchange.h"
#include "support/programs.h"

namespace quarnelo::plugin {
namespace {

using platform::UniqueFd;

std::string TestPlugin(const std::string& id) { return std::string(QUARNELO_TEST_PLUGIN_DIR) + "/" + id + ".so"; }

// EFD_NONBLOCK lets Consume report a missing signal at once instead of hanging, which the checks
// for "no answer" depend on. EFD_CLOEXEC keeps the event out of spawned programs unless it is
// passed on purpose.
UniqueFd NewEvent() { return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

// A timeout (0) and a poll error (-1) both come back as false. It serves pidfds as well as
// eventfds, since a pidfd turns readable when its process ends.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeout_ms) == 1;
}

// Reading an eventfd returns its counter and resets it to zero, so several signals sent before one
// read count as one. With the counter at zero the read fails and this returns false.
bool Consume(int fd) {
  std::uint64_t count;
  return ::read(fd, &count, sizeof count) == sizeof count;
}

// An eventfd takes writes of exactly eight bytes and adds the value to its counter. A failing
// ASSERT leaves this helper but not the test that called it.
void Set(int fd) {
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

// A sleeping child whose pidfd stands in for the engine's, so a test can end "the engine".
struct StandInEngine {
  platform::SpawnedProcess process;
  StandInEngine() {
    platform::SpawnRequest request{"/bin/sleep", {"sleep", "60"}, {}, {}};
    auto spawned = platform::SpawnProcess(request);
    // ASSERT cannot be used in a constructor because it expands to a plain return, so the failure
    // is recorded and the result checked again before its value is taken.
    EXPECT_TRUE(spawned.ok());
    if (spawned.ok()) process = std::move(spawned).value();
  }
  // The pidfd stays open after the process is killed and reaped, so it can still be handed to a
  // host as the descriptor of an engine that has already ended.
  void End() {
    platform::SignalChild(process.pidfd.get(), SIGKILL);
    (void)platform::ReapChild(process.pidfd.get(), true);
  }
  ~StandInEngine() {
    // The pidfd is empty when the spawn failed. After End the child is already reaped, so the
    // signal finds no process and the second reap is skipped.
    if (process.pidfd && platform::SignalChild(process.pidfd.get(), SIGKILL)) {
      (void)platform::ReapChild(process.pidfd.get(), true);
    }
  }
};

class HostFixture : public ::testing::Test {
 protected:
  // Builds a valid exchange for `plugin_id` (params as given) at width × height.
  void MakeExchange(const std::string& plugin_id, const std::string& params, std::uint32_t width = 4,
                    std::uint32_t height = 2, std::uint64_t extra_bytes = 0) {
    const ExchangeGeometry g = GeometryFor(width, height);
    auto mapping = platform::SharedMemory::CreateAnonymous("test-exchange", g.mapping_size + extra_bytes);
    ASSERT_TRUE(mapping.ok());
    mapping_ = std::move(mapping).value();
    // The header is built from width and height alone, so extra_bytes lengthens the file without
    // the header mentioning it.
    InitExchangeHeader(header(), width, height, plugin_id, params);
    // New events for each exchange keep a signal left over from one case from being taken as an
    // answer in the next.
    request_ = NewEvent();
    response_ = NewEvent();
  }

  // These accessors go through mapping_ on each call, so they follow it when MakeExchange replaces
  // it. Don't keep a reference across that call. The memory is shared with the host, whose writes
  // show up here directly.
  PluginExchangeHeader& header() { return *reinterpret_cast<PluginExchangeHeader*>(mapping_.data()); }
  std::uint8_t* input() { return reinterpret_cast<std::uint8_t*>(mapping_.data()) + header().input_offset; }
  std::uint8_t* output() { return reinterpret_cast<std::uint8_t*>(mapping_.data()) + header().output_offset; }
  // The length bounds the text, so no terminator is needed, but a stale or wrong error_length
  // would show up here as wrong text.
  std::string ErrorText() { return std::string(header().error_text, header().error_length); }

  // Starts the host with `argv` (after the program name) and the four descriptors as 3 to 6.
  void StartHost(std::vector<std::string> arguments, std::vector<int> descriptors = {}) {
    // Position decides the number in the host: mapping becomes 3, request 4, response 5 and the
    // engine's pidfd 6. StartHostFor passes those same numbers, so the two must change together.
    if (descriptors.empty()) descriptors = {mapping_.fd(), request_.get(), response_.get(), engine_.process.pidfd.get()};
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    stderr_read_.reset(pipe_fds[0]);
    // This end closes when StartHost returns, leaving the host with the write side. Without that,
    // StandardError would never reach end of file and would block after the host had ended.
    UniqueFd write_end(pipe_fds[1]);
    platform::SpawnRequest request;
    request.path = test::ProgramPath("quarnelo-plugin-host");
    request.argv = {request.path};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    // Nothing is removed from the environment, so variables a test sets just before the start,
    // such as TEST_PLUGIN_GET_API, reach the plug-in.
    request.env = platform::EnvironmentWithout({});
    request.descriptors = descriptors;
    request.standard_error = write_end.get();
    auto spawned = platform::SpawnProcess(request);
    ASSERT_TRUE(spawned.ok()) << spawned.error().code;
    host_ = std::move(spawned).value();
  }

  void StartHostFor(const std::string& plugin_path) {
    StartHost({"--plugin", plugin_path, "--mapping", "3", "--request", "4", "--response", "5", "--parent", "6"});
  }

  // The host's exit code (128 + signal when a signal ended it); -1 when it is still running after
  // 20 seconds (it is then killed).
  int WaitForExit() {
    // Waiting on the pidfd first puts a limit on the wait; by the time of the reap below the
    // process has ended. The results -1 and -2 cannot be mistaken for an exit code, which is never
    // negative.
    if (!WaitReadable(host_.pidfd.get(), 20'000)) {
      platform::SignalChild(host_.pidfd.get(), SIGKILL);
      (void)platform::ReapChild(host_.pidfd.get(), true);
      return -1;
    }
    auto exit = platform::ReapChild(host_.pidfd.get(), true);
    if (exit.failed() || !exit.value().has_value()) return -2;
    // A normal exit gives its own code. A host ended by SIGKILL (9) gives 128 + 9 = 137, and one
    // ended by SIGSEGV (11) gives 139.
    return exit.value()->exit_code ? *exit.value()->exit_code : 128 + exit.value()->signal.value_or(0);
  }

  // Reads until the pipe's write side is closed, so call it after WaitForExit; with a live host it
  // would block.
  std::string StandardError() {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(stderr_read_.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  // Waits for the host's answer; false when none came in 20 seconds.
  bool AwaitResponse() { return WaitReadable(response_.get(), 20'000) && Consume(response_.get()); }

  // Copy the input pixels before calling this. The sequence is stored before the state and the
  // event is set last, so a host woken by the event, or one that sees the requested state, finds
  // the number already in place.
  void RequestFrame(std::uint64_t sequence) {
    StoreSequence(header().request_sequence, sequence);
    StoreState(header(), kStateRequested);
    Set(request_.get());
  }

  void RequestStop() {
    StoreState(header(), kStateStop);
    Set(request_.get());
  }

  StandInEngine engine_;
  platform::SharedMemory mapping_;
  UniqueFd request_;
  UniqueFd response_;
  UniqueFd stderr_read_;
  platform::SpawnedProcess host_;
};

TEST_F(HostFixture, CommandLinesOtherThanTheFiveOptionsExit64) {
  MakeExchange("test.plugin", "");
  const std::string path = TestPlugin("test.plugin");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  // Each line departs from a valid one in one respect. The repeated --response keeps the count at
  // ten, so counting arguments would not catch the absent --parent, and 2147483648 is INT_MAX + 1.
  const Case cases[] = {
      {"none", {}},
      {"twelve arguments",
       {"--plugin", path, "--mapping", "3", "--request", "4", "--response", "5", "--parent", "6", "--x", "1"}},
      {"eleventh argument", {"--plugin", path, "--mapping", "3", "--request", "4", "--response", "5", "--parent", "6", "x"}},
      {"missing option (one repeated)",
       {"--plugin", path, "--mapping", "3", "--request", "4", "--response", "5", "--response", "5"}},
      {"unknown option", {"--plugin", path, "--mapping", "3", "--request", "4", "--response", "5", "--Parent", "6"}},
      {"hexadecimal", {"--plugin", path, "--mapping", "0x3", "--request", "4", "--response", "5", "--parent", "6"}},
      {"trailing characters", {"--plugin", path, "--mapping", "3x", "--request", "4", "--response", "5", "--parent", "6"}},
      {"handle 0", {"--plugin", path, "--mapping", "3", "--request", "0", "--response", "5", "--parent", "6"}},
      {"above INT_MAX", {"--plugin", path, "--mapping", "3", "--request", "4", "--response", "2147483648", "--parent", "6"}},
      {"negative", {"--plugin", path, "--mapping", "3", "--request", "4", "--response", "-5", "--parent", "6"}},
      {"empty path", {"--plugin", "", "--mapping", "3", "--request", "4", "--response", "5", "--parent", "6"}},
  };
  // One exchange serves all the cases because a refused command line must leave it untouched,
  // which the state check at the end of each round confirms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartHost(c.arguments);
    EXPECT_EQ(WaitForExit(), 64);
    EXPECT_EQ(StandardError(), "Invalid plugin host arguments\n");
    EXPECT_EQ(header().state, kStateNew);
  }
}

TEST_F(HostFixture, OptionsInAnyOrderStartAndStopCleanly) {
  MakeExchange("test.plugin", "");
  // The descriptors keep their usual places 3 to 6; just the options are shuffled, so the host has
  // to match numbers to names and not to positions.
  StartHost({"--parent", "6", "--response", "5", "--plugin", TestPlugin("test.plugin"), "--request", "4", "--mapping", "3"});
  ASSERT_TRUE(AwaitResponse());
  EXPECT_EQ(header().state, kStateReady);
  EXPECT_EQ(header().error_length, 0u);
  RequestStop();
  EXPECT_EQ(WaitForExit(), 0);
  EXPECT_EQ(header().state, kStateStop);  // left as the engine wrote it
}

TEST_F(HostFixture, HeadersThatFailTheChecksExit65WithoutAnAnswer) {
  struct Case {
    const char* name;
    void (*change)(PluginExchangeHeader&);
    std::uint64_t missing_bytes;  // the file is this much shorter than mapping_size
  };
  const Case cases[] = {
      {"magic", [](PluginExchangeHeader& h) { h.magic[0] = 'X'; }, 0},
      {"stride", [](PluginExchangeHeader& h) { h.stride = 20; }, 0},
      {"id length 0", [](PluginExchangeHeader& h) { h.plugin_id_length = 0; }, 0},
      {"id length 96", [](PluginExchangeHeader& h) { h.plugin_id_length = 96; }, 0},
      {"params 4096", [](PluginExchangeHeader& h) { h.params_length = 4096; }, 0},
      // A header that promises more than the file holds: mapping it would fault on first touch.
      {"mapping size past the file's end", [](PluginExchangeHeader&) {}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A nonzero missing_bytes selects this branch. The file is made for 4 by 2 pixels while the
    // header describes 4 by 3, with all size fields taken from the same geometry. The header
    // therefore agrees with itself, and the file's real size is what gives it away.
    if (c.missing_bytes != 0) {
      MakeExchange("test.plugin", "", 4, 2);
      // Describe a frame one row taller than the mapping holds.
      PluginExchangeHeader& h = header();
      const ExchangeGeometry g = GeometryFor(4, 3);
      h.height = 3;
      h.frame_bytes = g.frame_bytes;
      h.output_offset = g.output_offset;
      h.mapping_size = g.mapping_size;
    } else {
      MakeExchange("test.plugin", "");
      c.change(header());
    }
    // Copied after the change and before the host starts, so the comparison at the end catches a
    // write to any part of the header.
    const PluginExchangeHeader before = header();
    StartHostFor(TestPlugin("test.plugin"));
    EXPECT_EQ(WaitForExit(), 65);
    // Checked after the exit, when no late signal can still arrive.
    EXPECT_FALSE(Consume(response_.get()));
    EXPECT_EQ(std::memcmp(&before, &header(), sizeof before), 0);
  }
}

TEST_F(HostFixture, DescriptorsOfTheWrongKindAreRefusedBeforeUse) {
  MakeExchange("test.plugin", "");
  UniqueFd regular(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  struct Case {
    const char* name;
    std::vector<int> descriptors;
    int code;
  };
  // A wrong mapping gives 65, the same code as a bad header, while a wrong event or parent gives
  // 68. In the last case the response event is passed twice, the second time in the parent's
  // place.
  const Case cases[] = {
      {"mapping is an eventfd", {request_.get(), request_.get(), response_.get(), engine_.process.pidfd.get()}, 65},
      {"request is a file", {mapping_.fd(), regular.get(), response_.get(), engine_.process.pidfd.get()}, 68},
      {"parent is an eventfd", {mapping_.fd(), request_.get(), response_.get(), response_.get()}, 68},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartHost({"--plugin", TestPlugin("test.plugin"), "--mapping", "3", "--request", "4", "--response", "5",
               "--parent", "6"},
              c.descriptors);
    EXPECT_EQ(WaitForExit(), c.code);
    EXPECT_EQ(header().state, kStateNew);
    EXPECT_EQ(header().error_length, 0u);
  }
}

TEST_F(HostFixture, StartupFailuresAnswerWithStateFourAndTheirText) {
  struct Case {
    const char* name;
    std::string plugin_id;    // as the engine asks for it
    std::string library;      // file the host loads
    std::string params;
    const char* get_api;      // TEST_PLUGIN_GET_API, or null
    int code;
    std::string text;
    std::int32_t plugin_abi;
  };
  // Failures up to and including the descriptor check exit with 66, and failures while creating
  // the filter instance with 67. The plug-in's own text is passed on when it gives one.
  const Case cases[] = {
      {"not a library", "test.plugin", "/proc/self/exe", "", nullptr, 66, "The plugin library could not be loaded", 0},
      {"missing file", "test.plugin", "/nonexistent/x.so", "", nullptr, 66, "The plugin library could not be loaded", 0},
      {"no exports", "test.noexports", TestPlugin("test.noexports"), "", nullptr, 66,
       "The library does not export the two ABI 0 entry points", 0},
      {"ABI 1", "test.abi1", TestPlugin("test.abi1"), "", nullptr, 66,
       "Plugin ABI 1 is not supported; this build only honours unstable ABI 0", 1},
      {"incomplete table", "test.incomplete", TestPlugin("test.incomplete"), "", nullptr, 66,
       "The plugin returned an incomplete ABI 0 descriptor", 0},
      {"get_api fails with its own text", "test.plugin", TestPlugin("test.plugin"), "", "fail", 66,
       "Test plugin failed on purpose", 0},
      {"id differs in letter case", "test.wrongcase", TestPlugin("test.wrongcase"), "", nullptr, 66,
       "The plugin descriptor id does not match its requested file name", 0},
      {"create fails with its own text", "test.plugin", TestPlugin("test.plugin"), "create=fail", nullptr, 67,
       "Test plugin failed on purpose", 0},
      {"create throws", "test.plugin", TestPlugin("test.plugin"), "create=throw", nullptr, 67,
       "The plugin threw while creating its filter instance", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeExchange(c.plugin_id, c.params);
    // Set before the start because the host's environment is fixed when it is spawned, and unset
    // straight after so that later cases load the plug-in normally.
    if (c.get_api != nullptr) ::setenv("TEST_PLUGIN_GET_API", c.get_api, 1);
    StartHostFor(c.library);
    ::unsetenv("TEST_PLUGIN_GET_API");
    // Unlike a bad header or descriptor, these failures must signal the engine before the host
    // exits.
    ASSERT_TRUE(AwaitResponse());
    EXPECT_EQ(WaitForExit(), c.code);
    EXPECT_EQ(header().state, kStateStartupFailed);
    EXPECT_EQ(ErrorText(), c.text);
    EXPECT_EQ(header().plugin_abi, c.plugin_abi);
  }
}

TEST_F(HostFixture, AnUnterminatedErrorTextKeeps511Bytes) {
  MakeExchange("test.plugin", "create=longerror");
  StartHostFor(TestPlugin("test.plugin"));
  ASSERT_TRUE(AwaitResponse());
  EXPECT_EQ(WaitForExit(), 67);
  // The text fills 511 bytes of the field and the last one, index 511, holds the terminator.
  EXPECT_EQ(header().error_length, 511u);
  // The cast matters where char is signed, as 0xFF would otherwise compare as -1. The host does
  // not repair invalid UTF-8; the client does that when it reads the text.
  EXPECT_EQ(static_cast<unsigned char>(header().error_text[0]), 0xFF);  // bytes copied as they are
  EXPECT_EQ(header().error_text[510], 'x');
  EXPECT_EQ(header().error_text[511], '\0');
}

TEST_F(HostFixture, FramesRunUntilStop) {
  MakeExchange("zorvi.example.invert", "strength=1", 2, 1);
  StartHostFor(test::PluginPath("zorvi.example.invert.so"));
  ASSERT_TRUE(AwaitResponse());
  ASSERT_EQ(header().state, kStateReady);
  // Two pixels of four bytes, alpha last. Colours are inverted against their own alpha: 255 - 10 =
  // 245 in the first pixel, and 0 - 0 = 0 in the transparent one, which stays zero. Alpha itself
  // is unchanged.
  const std::uint8_t pixels[8] = {10, 20, 30, 255, 0, 0, 0, 0};
  // Three rounds show that the host goes back to waiting after an answer and reports the sequence
  // number of the current request, not a fixed one.
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    SCOPED_TRACE(sequence);
    std::memcpy(input(), pixels, sizeof pixels);
    RequestFrame(sequence);
    ASSERT_TRUE(AwaitResponse());
    EXPECT_EQ(header().state, kStateDone);
    EXPECT_EQ(header().completed_sequence, sequence);
    const std::uint8_t expected[8] = {245, 235, 225, 255, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(output(), expected, sizeof expected), 0);
  }
  RequestStop();
  EXPECT_EQ(WaitForExit(), 0);
}

TEST_F(HostFixture, FrameFailuresAnswerWithStateFiveAndExit69) {
  struct Case {
    const char* params;
    const char* text;
  };
  const Case cases[] = {
      {"process=fail", "Test plugin failed on purpose"},
      {"process=throw", "The plugin threw while processing a frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    MakeExchange("test.plugin", c.params);
    StartHostFor(TestPlugin("test.plugin"));
    // This takes the ready signal. Left unread, it would satisfy the next wait before the frame
    // had been answered.
    ASSERT_TRUE(AwaitResponse());
    RequestFrame(1);
    ASSERT_TRUE(AwaitResponse());
    // No stop is requested: a failed frame ends the host by itself, and its sequence is not
    // recorded as completed.
    EXPECT_EQ(WaitForExit(), 69);
    EXPECT_EQ(header().state, kStateFrameFailed);
    EXPECT_EQ(ErrorText(), c.text);
    EXPECT_EQ(header().completed_sequence, 0u);
  }
}

TEST_F(HostFixture, DestroyThrowingAfterANormalEndExits69) {
  MakeExchange("test.plugin", "destroy=throw");
  StartHostFor(TestPlugin("test.plugin"));
  ASSERT_TRUE(AwaitResponse());
  RequestStop();
  // The stop alone would give 0, as in the clean stop test, so the code shows that the exception
  // thrown during destroy was noticed.
  EXPECT_EQ(WaitForExit(), 69);
}

TEST_F(HostFixture, TheEngineEndingEndsTheHostWithoutAWord) {
  MakeExchange("test.plugin", "");
  StartHostFor(TestPlugin("test.plugin"));
  ASSERT_TRUE(AwaitResponse());
  // The ready signal has already been consumed, so the final Consume would succeed only if the
  // host had signalled again on its way out.
  engine_.End();
  EXPECT_EQ(WaitForExit(), 0);
  EXPECT_EQ(header().state, kStateReady);  // nothing written after ready
  EXPECT_FALSE(Consume(response_.get()));
}

TEST_F(HostFixture, AnEngineAlreadyGoneAtStartIsNotServed) {
  MakeExchange("test.plugin", "");
  engine_.End();
  StartHostFor(TestPlugin("test.plugin"));
  EXPECT_EQ(WaitForExit(), 0);
  // The host leaves before reporting ready, although its exit code is the same 0 as after a normal
  // stop.
  EXPECT_EQ(header().state, kStateNew);
}

}  // namespace
}  // namespace quarnelo::plugin
