// The WebSocket server on real loopback sockets, driven by a raw client that sends exactly the
// bytes each case needs.
#include "remote/websocket_server.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log_rate_limit.h"
#include "remote/remote_test_support.h"
#include "support/eventually.h"
#include "support/process_state.h"

namespace quarnelo::remote {
namespace {

using testing::ClientFrame;
using testing::LogCapture;
using testing::RawClient;
using testing::TextFrame;
using testing::WaitUntil;

// A server on a system-chosen port whose handlers record what happened and echo every text
// message back as "echo:<size>:<first 32 bytes>".
class WebSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetHandlers(
        [this](std::uint64_t id) { Record("open " + std::to_string(id)); },
        [this](std::uint64_t id, const std::string& text) {
          Record("text " + std::to_string(id) + " " + std::to_string(text.size()));
          server.SendText(id, "echo:" + std::to_string(text.size()) + ":" + text.substr(0, 32));
        },
        [this](std::uint64_t id) { Record("close " + std::to_string(id)); });
  }
  // Before the recorded events go: the close handlers still record.
  void TearDown() override { server.Stop(); }
  void Start(std::uint32_t handshake_timeout_ms = 5000) {
    ASSERT_TRUE(server.Start({0, false, handshake_timeout_ms}).ok());
    port = server.Port();
    ASSERT_NE(port, 0);
  }
  void Record(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Eight upgraded clients, ids 1 to 8 in order.
  void FillEverySlot(std::vector<std::unique_ptr<RawClient>>& clients) {
    for (int i = 0; i < 8; ++i) {
      clients.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(clients.back()->Upgrade()) << i;
      // A connection takes its id when it is listed, just after its reply: the next one waits,
      // so the ids follow the clients' order (client i has id i + 1).
      ASSERT_TRUE(WaitUntil([&] { return server.ConnectedClients() == clients.size(); })) << i;
    }
  }
  std::size_t Count(const std::string& event) {
    auto all = Events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), event));
  }

  LogCapture logs;
  WebSocketServer server;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(WebSocketServerTest, HttpRequestsThatAreNotUpgradesGetThe426Reply) {
  Start();
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n"
      "Sec-WebSocket-Version: 8\r\n\r\n",
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\nignored body",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    RawClient client(port);
    ASSERT_TRUE(client.Send(request));
    EXPECT_TRUE(client.WaitForEnd());
    EXPECT_EQ(client.pending(), UpgradeRequiredReply());
  }
  EXPECT_EQ(server.ConnectedClients(), 0u);
  EXPECT_TRUE(Events().empty());
}

TEST_F(WebSocketServerTest, UpgradeAcceptsMixedCaseAndAnswersTheSubprotocol) {
  Start();
  RawClient client(port);
  ASSERT_TRUE(client.Send(
      "GET /x HTTP/1.1\r\nupgrade:  WebSocket \r\nSEC-WEBSOCKET-KEY: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: obswebsocket.json\r\n\r\n"));
  EXPECT_EQ(client.ReadHead(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Sec-WebSocket-Protocol: obswebsocket.json\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectedClients() == 1; }));
}

// A blank line cut across reads still ends the head, wherever the cut. The server reads one end
// of a socket pair (the connection it accepted only wakes it), and each piece goes out once the
// one before has been read, so every piece is a read of its own.
TEST_F(WebSocketServerTest, HeadWhoseBlankLineArrivesInPiecesIsAnswered) {
  const std::string request = testing::UpgradeRequest();
  for (std::size_t cut = 1; cut <= 3; ++cut) {
    SCOPED_TRACE(cut);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    platform::UniqueFd server_end(pair[1]);
    RawClient client{platform::UniqueFd(pair[0])};
    WebSocketServer seam;
    seam.SetAcceptFunctionForTesting([&](int listener) -> Result<platform::UniqueFd> {
      QUARNELO_ASSIGN_OR_RETURN(platform::UniqueFd accepted,
                                platform::AcceptTcp(listener, "remote.accept", "accept"));
      return std::move(server_end);
    });
    ASSERT_TRUE(seam.Start({0, false, 5000}).ok());
    RawClient waker(seam.Port());
    const std::size_t at = request.size() - cut;
    for (const std::string& piece : {request.substr(0, at), request.substr(at)}) {
      ASSERT_TRUE(client.Send(piece));
      ASSERT_TRUE(WaitUntil([&] {
        int unread = -1;
        return ::ioctl(client.fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
      }));
    }
    EXPECT_TRUE(client.ReadHead().starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
    seam.Stop();
  }
}

TEST_F(WebSocketServerTest, HeadsWithoutABlankLineWithin8KiBAreDroppedWithoutAReply) {
  Start();
  RawClient client(port);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nX-Long: " + std::string(8200, 'a')));
  EXPECT_TRUE(client.WaitForEnd());
  EXPECT_EQ(client.pending(), "");
}

TEST_F(WebSocketServerTest, IdsCountUpAcrossStopAndStart) {
  Start();
  {
    RawClient a(port), b(port);
    ASSERT_TRUE(a.Upgrade());
    ASSERT_TRUE(WaitUntil([&] { return Count("open 1") == 1; }));
    ASSERT_TRUE(b.Upgrade());
    ASSERT_TRUE(WaitUntil([&] { return Count("open 2") == 1; }));
    EXPECT_EQ(server.ConnectedClients(), 2u);
    server.Stop();
    // Stop returned only after both connections' close handlers ran.
    EXPECT_EQ(Count("close 1") + Count("close 2"), 2u);
    EXPECT_TRUE(a.WaitForEnd());
    EXPECT_EQ(server.ConnectedClients(), 0u);
  }
  // The same port again at once, although the old connections may linger in TIME_WAIT.
  ASSERT_TRUE(server.Start({port, false, 5000}).ok());
  EXPECT_TRUE(server.Start({0, false, 5000}).ok()) << "running: success, options unchanged";
  EXPECT_EQ(server.Port(), port);
  RawClient c(port);
  ASSERT_TRUE(c.Upgrade());
  ASSERT_TRUE(WaitUntil([&] { return Count("open 3") == 1; }));
  EXPECT_EQ(logs.Events("stopped").size(), 1u);
  EXPECT_EQ(logs.Events("listening").size(), 2u);
  EXPECT_EQ(logs.Events("listening")[0]["fields"]["loopback_only"], "true");
}

TEST_F(WebSocketServerTest, StartOnAHeldPortFailsWithBind) {
  Start();
  WebSocketServer other;
  Status status = other.Start({port, false, 5000});
  ASSERT_TRUE(status.failed());
  EXPECT_EQ(status.error().code, "remote.bind");
  EXPECT_EQ(status.error().message,
            "Port " + std::to_string(port) +
                " is already in use. Another copy of this engine, or another program with its "
                "own control server, may be running.");
  EXPECT_EQ(status.error().win32, static_cast<std::uint32_t>(EADDRINUSE));
  EXPECT_FALSE(other.IsRunning());
  server.Stop();
  EXPECT_TRUE(other.Start({port, false, 5000}).ok());
}

TEST_F(WebSocketServerTest, NinthClientIsRefusedUntilOneLeaves) {
  Start();
  std::vector<std::unique_ptr<RawClient>> clients;
  ASSERT_NO_FATAL_FAILURE(FillEverySlot(clients));
  // Refusals are another's choice: their records stay within the limit, the rest is summarised
  // when the server stops.
  constexpr std::size_t kRefused = kDefaultLogBurst + 3;
  for (std::size_t i = 0; i < kRefused; ++i) {
    SCOPED_TRACE(i);
    RawClient ninth(port);
    ASSERT_TRUE(ninth.connected());
    ninth.Send(testing::UpgradeRequest());
    EXPECT_TRUE(ninth.WaitForEnd());
    EXPECT_EQ(ninth.pending(), "") << "refused without any reply";
  }
  EXPECT_EQ(logs.Events("connection_refused").size(), kDefaultLogBurst);
  clients.front().reset();
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectedClients() == 7; }));
  RawClient tenth(port);
  EXPECT_TRUE(tenth.Upgrade());
  server.Stop();
  const auto summary = logs.Events("connection_refused_summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["fields"]["count"], kRefused - kDefaultLogBurst);
}

// Connections the owner marks evictable (in the service: not identified yet) make room for a new
// one, the oldest first; the others keep their slots.
TEST_F(WebSocketServerTest, AFullServerEndsItsOldestEvictableConnectionForANewOne) {
  Start();
  std::vector<std::unique_ptr<RawClient>> clients;
  ASSERT_NO_FATAL_FAILURE(FillEverySlot(clients));
  for (std::uint64_t id = 3; id <= 8; ++id) server.SetEvictable(id, true);
  RawClient ninth(port);
  ASSERT_TRUE(ninth.Upgrade()) << "admitted at once";
  EXPECT_TRUE(clients[2]->WaitForEnd()) << "connection 3, the oldest evictable one, made room";
  EXPECT_EQ(clients[2]->pending(), "") << "without a close frame";
  ASSERT_TRUE(WaitUntil([&] { return Count("close 3") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Count("open 9") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return logs.Events("connection_evicted").size() == 1; }));
  EXPECT_EQ(server.ConnectedClients(), 8u);
  EXPECT_TRUE(logs.Events("connection_refused").empty());
  for (int i : {0, 1, 3}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[i]->Send(TextFrame("still here")));
    const auto echo = clients[i]->ReadFrame();
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->payload, "echo:10:still here");
  }
}

// A connection already closing gives its slot to a new client although none is evictable: here
// its thread is still held in the text handler, so it stays listed until the test lets it go.
TEST_F(WebSocketServerTest, AFullServerGivesAClosingConnectionsSlotToANewOne) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<std::uint64_t> held{0};
  WebSocketServer seam;
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }  // before the server's Stop joins the held thread
  } release_at_end{release};
  seam.SetHandlers(nullptr, [&held, released](std::uint64_t id, const std::string&) {
    held.store(id);
    released.wait();
  }, nullptr);
  ASSERT_TRUE(seam.Start({0, false, 5000}).ok());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<RawClient>(seam.Port()));
    ASSERT_TRUE(clients.back()->Upgrade()) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return seam.ConnectedClients() == 8; }));
  ASSERT_TRUE(clients[3]->Send(TextFrame("hold")));
  ASSERT_TRUE(WaitUntil([&] { return held.load() != 0; }));
  seam.Close(held.load(), 1000, "closing");
  RawClient ninth(seam.Port());
  EXPECT_TRUE(ninth.Upgrade()) << "the closing connection's slot was taken";
  EXPECT_TRUE(logs.Events("connection_refused").empty());
  EXPECT_TRUE(logs.Events("connection_evicted").empty()) << "it was closing anyway";
}

TEST_F(WebSocketServerTest, FramesThatBreakTheRulesEndTheConnectionWithoutACloseFrame) {
  Start();
  struct Case {
    std::string name;
    std::string bytes;
    std::string logged;  // the protocol_error's message; empty: not a protocol error
  };
  const Case cases[] = {
      {"unmasked", ClientFrame(0x81, "hi", false), "A client frame must be masked"},
      {"reserved bit", ClientFrame(0xA1, "hi"), "The client used an extension that was not agreed"},
      {"announced 1 MiB + 1",
       ClientFrame(0x81, "", true, kMaxMessageBytes + 1).substr(0, 10),
       "That message is larger than this server accepts"},
      {"binary", ClientFrame(0x82, "bin"), ""},
      {"client close (not echoed)", ClientFrame(0x88, "\x03\xE8"), ""},
      {"fragments beyond 1 MiB",
       ClientFrame(0x01, std::string(kMaxMessageBytes, 'a')) + ClientFrame(0x80, "b"), ""},
  };
  std::size_t errors = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    ASSERT_TRUE(client.Upgrade());
    ASSERT_TRUE(client.Send(c.bytes));
    EXPECT_TRUE(client.WaitForEnd());
    EXPECT_EQ(client.pending(), "") << "no close frame, no echo";
    if (!c.logged.empty()) {
      ++errors;
      ASSERT_TRUE(WaitUntil([&] { return logs.Events("protocol_error").size() == errors; }));
      EXPECT_EQ(logs.Events("protocol_error").back()["fields"]["error"], c.logged);
      EXPECT_EQ(logs.Events("protocol_error").back()["level"], "warn");
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectedClients() == 0; }));
  EXPECT_EQ(logs.Events("protocol_error").size(), errors);
  for (std::uint64_t id = 1; id <= std::size(cases); ++id) {
    EXPECT_EQ(Count("close " + std::to_string(id)), 1u) << id;
  }
  EXPECT_EQ(Count("text 6 " + std::to_string(kMaxMessageBytes + 1)), 0u);
}

TEST_F(WebSocketServerTest, MessagesUpToTheLimitArriveWhole) {
  Start();
  RawClient client(port);
  ASSERT_TRUE(client.Upgrade());
  const std::string big(kMaxMessageBytes, 'm');
  ASSERT_TRUE(client.Send(TextFrame(big)));
  auto echo = client.ReadFrame();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->payload, "echo:1048576:" + big.substr(0, 32));

  // A text frame, a ping, two continuations: the pong first, then one whole message.
  ASSERT_TRUE(client.Send(ClientFrame(0x01, "frag-one|") + ClientFrame(0x89, "are you there") +
                          ClientFrame(0x00, "frag-two|") + ClientFrame(0x80, "frag-three")));
  auto pong = client.ReadFrame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->first_byte, 0x8A);
  EXPECT_EQ(pong->payload, "are you there");
  echo = client.ReadFrame();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->payload, "echo:28:frag-one|frag-two|frag-three");

  // Unknown opcodes, pongs and orphan continuations are passed over; the connection lives on.
  ASSERT_TRUE(client.Send(ClientFrame(0x83, "x") + ClientFrame(0x8A, "p") +
                          ClientFrame(0x80, "orphan") + TextFrame("after")));
  echo = client.ReadFrame();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->payload, "echo:5:after");
  EXPECT_EQ(Count("text 1 " + std::to_string(kMaxMessageBytes)), 1u);
}

TEST_F(WebSocketServerTest, CloseSendsCodeAndReasonThenEnds) {
  server.SetHandlers([this](std::uint64_t id) { server.Close(id, 4009, "authentication failed"); },
                     nullptr, [this](std::uint64_t id) { Record("close " + std::to_string(id)); });
  Start();
  RawClient client(port);
  ASSERT_TRUE(client.Upgrade());
  EXPECT_TRUE(client.WaitForEnd());
  EXPECT_EQ(client.pending(), std::string("\x88\x17\x0F\xA9", 4) + "authentication failed");
  ASSERT_TRUE(WaitUntil([&] { return Count("close 1") == 1; }));
  server.SendText(1, "ignored");  // unknown id by now: nothing happens
  server.Close(1, 4009, "again");
}

// A connection its owner closed handles none of the frames that came in the same read as the one
// that closed it.
TEST_F(WebSocketServerTest, FramesAfterACloseAreNotHandled) {
  server.SetHandlers(nullptr,
                     [this](std::uint64_t id, const std::string& text) {
                       Record("text " + text);
                       if (text == "bye") server.Close(id, 4009, "bye");
                     },
                     [this](std::uint64_t id) { Record("close " + std::to_string(id)); });
  Start();
  RawClient client(port);
  ASSERT_TRUE(client.Upgrade());
  ASSERT_TRUE(client.Send(TextFrame("bye") + TextFrame("after") + ClientFrame(0x89, "ping")));
  EXPECT_TRUE(client.WaitForEnd());
  EXPECT_EQ(client.pending(), std::string("\x88\x05\x0F\xA9", 4) + "bye") << "no pong";
  ASSERT_TRUE(WaitUntil([&] { return Count("close 1") == 1; }));
  EXPECT_EQ(Events(), (std::vector<std::string>{"text bye", "close 1"}));
}

// A client that never reads cannot hold its connection's thread, also with no deadline armed (as
// for a client that has identified): a send that finds no room within the send time-out fails and
// ends the connection.
TEST_F(WebSocketServerTest, ASendThatFindsNoRoomInTimeEndsTheConnection) {
  ASSERT_TRUE(server.Start({0, false, 5000, 300}).ok());
  RawClient client(server.Port());
  ASSERT_TRUE(client.Upgrade());
  // Pings until the server stops reading; their pongs are never read.
  const std::string ping = ClientFrame(0x89, std::string(65536, 'p'));
  std::jthread pinger([&] {
    while (client.Send(ping)) {
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return Count("close 1") == 1; }, 20000));
  ::shutdown(client.fd(), SHUT_RDWR);  // ends the pinger, whatever happened
}

// The send bound counts time in which the client takes no byte, not a frame's whole time: a client
// that reads a backlog of large replies slowly but steadily keeps its connection for far longer
// than the bound, while one that reads nothing is cut off.
TEST_F(WebSocketServerTest, TheSendBoundOverASlowReader) {
  constexpr std::uint32_t kBoundMs = 1000;
  // Each reply is as large as a loopback socket's whole send buffer. At the reader's pace, 8 KiB
  // every 10 ms, one takes five times the bound, and the third of that buffer which must drain
  // before the socket reports room again takes longer than the bound too.
  constexpr std::size_t kReplyBytes = 4u << 20;
  constexpr std::size_t kReadBytes = 8192;
  // The bound counts only while a send waits, which begins once a reply is encoded: under
  // ThreadSanitizer on a loaded machine each takes seconds of waiting for a processor. So the waits
  // go on while the server's threads work, and end once they have done nothing but wait (as for a
  // send that never gives up) for ten times the bound.
  constexpr std::chrono::milliseconds kIdle(10 * kBoundMs);
  server.SetHandlers(nullptr,
                     [this](std::uint64_t id, const std::string&) {
                       for (int reply = 0; reply < 4; ++reply) {
                         server.SendText(id, std::string(kReplyBytes, 'r'));
                       }
                     },
                     [this](std::uint64_t id) { Record("close " + std::to_string(id)); });
  ASSERT_TRUE(server.Start({0, false, 5000, kBoundMs}).ok());
  struct Case {
    const char* name;
    bool reads;
  };
  const Case cases[] = {{"reads slowly but steadily", true}, {"reads nothing", false}};
  std::uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string closed = "close " + std::to_string(++id);
    {
      RawClient client(server.Port());
      ASSERT_TRUE(client.Upgrade());
      ASSERT_TRUE(client.Send(TextFrame("backlog")));
      pollfd reply{client.fd(), POLLIN, 0};
      ASSERT_TRUE(test::EventuallyWhileProgressing(
          [&] { return platform::PollFor({&reply, 1}, 0) > 0; }, test::OtherThreadsWork, kIdle))
          << "no reply came";
      if (!c.reads) {
        EXPECT_TRUE(test::EventuallyWhileProgressing([&] { return Count(closed) == 1; },
                                                     test::OtherThreadsWork, kIdle));
        continue;
      }
      const std::int64_t first = platform::MonotonicMilliseconds();
      std::int64_t last = first;  // when the last bytes came
      std::size_t received = 0;
      std::vector<char> chunk(kReadBytes);
      while (platform::MonotonicMilliseconds() < first + 3 * kBoundMs && Count(closed) == 0) {
        const ssize_t read = ::recv(client.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        ASSERT_NE(read, 0) << "the server ended the stream";
        if (read > 0) {
          received += static_cast<std::size_t>(read);
          last = platform::MonotonicMilliseconds();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(Count(closed), 0u) << "cut off after " << received << " bytes";
      EXPECT_GT(last - first, kBoundMs) << "the bytes stopped after " << received;
      EXPECT_LT(received, 2 * kReplyBytes) << "the backlog outlasted the reading";
    }  // the client goes with unread bytes: the server's send fails and the connection ends
    // Once it has encoded the reply it is at.
    EXPECT_TRUE(test::EventuallyWhileProgressing([&] { return Count(closed) == 1; },
                                                 test::OtherThreadsWork, kIdle));
  }
}

TEST_F(WebSocketServerTest, SlowUpgradesHoldBackNobodyAndMeetTheirDeadline) {
  Start(800);
  RawClient slow(port);
  ASSERT_TRUE(slow.Send("G"));
  RawClient quick(port);
  ASSERT_TRUE(quick.Upgrade()) << "served while the slow client still upgrades";
  // One byte every 100 ms would never trip a per-read time-out; the total deadline ends it.
  const std::int64_t started = platform::MonotonicMilliseconds();
  bool dropped = false;
  while (!dropped && platform::MonotonicMilliseconds() - started < 5000) {
    if (!slow.Send("E")) break;
    dropped = slow.WaitForEnd(100);
  }
  EXPECT_TRUE(dropped || !slow.Send("T"));
  EXPECT_EQ(slow.pending(), "");
}

// Silent sockets cannot hold the upgrade slots: a ninth one ends the oldest upgrade instead of
// being refused itself.
TEST_F(WebSocketServerTest, AtMostEightUpgradesAtOnceAndStopCutsThemShort) {
  Start(60000);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(silent.back()->Send("GET")) << i;
  }
  // One accept thread takes sockets in the order they connected: the first is the oldest.
  RawClient ninth(port);
  ASSERT_TRUE(ninth.Send("GET"));
  EXPECT_TRUE(silent.front()->WaitForEnd(3000)) << "the oldest upgrade made room";
  EXPECT_EQ(silent.front()->pending(), "");
  ASSERT_TRUE(WaitUntil([&] { return logs.Events("connection_evicted").size() == 1; }));
  EXPECT_TRUE(logs.Events("connection_refused").empty());
  // Stop cuts the upgrades short: it returns long before their 60 s deadline, which a Stop that
  // waited for them would reach first.
  auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  stopped.wait();
  EXPECT_TRUE(ninth.WaitForEnd(3000));
  for (auto& client : silent) EXPECT_TRUE(client->WaitForEnd(3000));
  EXPECT_TRUE(Events().empty()) << "never upgraded: no handler ran";
}

TEST_F(WebSocketServerTest, AcceptFailuresBackOffOrRetry) {
  struct Case {
    int error_number;
    bool warns;  // resource exhaustion: one warning per streak and a pause between tries
  };
  const Case cases[] = {{EMFILE, true},        {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},
                        {ECONNABORTED, false}, {EINTR, false}, {EPROTO, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_number);
    LogCapture case_logs;
    WebSocketServer seam;
    std::atomic<int> calls{0};
    const int failures = c.warns ? 4 : 50;
    seam.SetAcceptFunctionForTesting([&](int listener) -> Result<platform::UniqueFd> {
      if (calls.fetch_add(1) < failures) {
        return Error("remote.accept", "injected", static_cast<std::uint32_t>(c.error_number));
      }
      return platform::AcceptTcp(listener, "remote.accept", "accept");
    });
    std::atomic<int> opened{0};
    seam.SetHandlers([&](std::uint64_t) { ++opened; }, nullptr, nullptr);
    ASSERT_TRUE(seam.Start({0, false, 5000}).ok());
    const std::int64_t started = platform::MonotonicMilliseconds();
    RawClient client(seam.Port());
    ASSERT_TRUE(client.Upgrade()) << "served once accept works again";
    const std::int64_t waited = platform::MonotonicMilliseconds() - started;
    EXPECT_EQ(case_logs.Events("accept_failed").size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_GE(waited, 4 * 100 - 50) << "a pause after every failure";
    }
    EXPECT_EQ(calls.load(), failures + 1);
    // The open handler runs on the connection's thread after the 101 reply went out.
    EXPECT_TRUE(WaitUntil([&] { return opened.load() == 1; }));
    seam.Stop();
    EXPECT_EQ(opened.load(), 1);
  }
}

}  // namespace
}  // namespace quarnelo::remote
