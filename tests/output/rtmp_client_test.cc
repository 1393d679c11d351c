// The RTMP client against the scripted fake server: the handshake, the publish sequence and its
// failures, the control messages it answers, the bounds and the abort of every wait, and the
// upload measurement.
#include "output/rtmp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/logger.h"
#include "output/amf0.h"
#include "output/rtmp_chunk.h"
#include "support/eventually.h"
#include "support/fake_rtmp_server.h"

namespace quarnelo::output::rtmp {
namespace {

using std::chrono::milliseconds;
using test::Bytes;
using test::FakeRtmpConnection;
using test::FakeRtmpServer;
using Clock = std::chrono::steady_clock;

// Short bounds, so the waits that must run out do so quickly.
RtmpClientOptions ShortOptions() {
  RtmpClientOptions options;
  options.connect_timeout_ms = 500;
  options.handshake_timeout_ms = 500;
  options.command_timeout_ms = 500;
  options.send_stall_timeout_ms = 500;
  options.probe_send_stall_timeout_ms = 500;
  return options;
}

// For connections meant to succeed: a loaded machine must not turn a slow answer into a failure.
RtmpClientOptions PatientOptions() {
  RtmpClientOptions options = ShortOptions();
  options.connect_timeout_ms = 10'000;
  options.handshake_timeout_ms = 10'000;
  options.command_timeout_ms = 10'000;
  return options;
}

void ExpectError(const Status& status, std::string_view code, std::string_view message) {
  ASSERT_TRUE(status.failed());
  EXPECT_EQ(status.error().code, code);
  EXPECT_EQ(status.error().message, message);
}

// Commands as the fake server writes them (128-byte chunks on chunk stream 3), to be sent in one
// write so that the client reads them together.
Bytes CommandBytes(std::initializer_list<AmfValue> values, std::uint32_t stream = 0) {
  Bytes payload;
  for (const AmfValue& value : values) value.Encode(payload);
  return WriteChunks(RtmpMessage{20, 3, stream, 0, std::move(payload)}, 128);
}
Bytes OnStatusBytes(const std::string& level, const std::string& code, std::uint32_t stream = 1) {
  AmfPropertyList info;
  info.push_back({"level", AmfValue(level)});
  info.push_back({"code", AmfValue(code)});
  return CommandBytes({AmfValue("onStatus"), AmfValue(0.0), AmfValue(), AmfValue::Object(std::move(info))},
                      stream);
}
void Append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// Connect with its error, if any, in the failure message.
::testing::AssertionResult Connected(RtmpClient& client, const RtmpTarget& target) {
  const Status status = client.Connect(target, "key-for-tests");
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << status.error().code << ": " << status.error().message;
}

std::string StringAt(const std::vector<AmfValue>& values, std::size_t i) {
  return values.size() > i && values[i].kind() == AmfValue::Kind::kString ? values[i].string() : "";
}

double NumberAt(const std::vector<AmfValue>& values, std::size_t i) {
  return values.size() > i && values[i].kind() == AmfValue::Kind::kNumber ? values[i].number() : -1;
}

TEST(RtmpUrlTest, ParseTable) {
  struct Case {
    std::string url;
    bool ok;
    std::string host = "";
    std::uint16_t port = 0;
    std::string app = "";
    std::string tc_url = "";
  };
  const Case cases[] = {
      {"rtmp://H/live", true, "H", 1935, "live", "rtmp://H/live"},
      {"rtmp://H:19350/live/x?y=1", true, "H", 19350, "live/x?y=1", "rtmp://H:19350/live/x?y=1"},
      {"rtmp://H:1935/live", true, "H", 1935, "live", "rtmp://H/live"},
      {"rtmp://10.0.0.1:00080/a", true, "10.0.0.1", 80, "a", "rtmp://10.0.0.1:80/a"},
      {"rtmp://H:65535/a", true, "H", 65535, "a", "rtmp://H:65535/a"},
      {"rtmp://H", false},
      {"rtmp://H/", false},
      {"rtmp:///live", false},
      {"rtmp://:1935/live", false},
      {"rtmp://H:/live", false},
      {"rtmp://H:0/live", false},
      {"rtmp://H:65536/live", false},
      {"rtmp://H:4294967297/live", false},
      {"rtmp://H:12a/live", false},
      {"RTMP://H/live", false},
      {"rtmps://H/live", false},
      {"rtmp://[::1]:1935/live", false},
      {"rtmp://", false},
      {"http://H/live", false},
      {"rtmp://H/" + std::string(65'535, 'a'), false},  // tcUrl longer than an AMF0 string
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 60));
    const auto target = ParseRtmpUrl(c.url);
    ASSERT_EQ(target.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->app, c.app);
    EXPECT_EQ(target->tc_url, c.tc_url);
  }
}

TEST(RtmpClientTest, PublishSequenceAndMediaOnTheWire) {
  std::promise<FakeRtmpConnection*> ready;
  std::promise<void> done;
  std::vector<std::vector<RtmpMessage>> sessions;
  std::vector<Bytes> c0c1s, s1s, c2s;
  FakeRtmpServer server([&](FakeRtmpConnection& c) {
    const bool served = c.ServePublishSession();
    c0c1s.push_back(c.c0c1());
    s1s.push_back(c.s1());
    c2s.push_back(c.c2());
    if (served) {
      // Media and data follow the publish.
      for (int i = 0; i < 3; ++i) (void)c.ReadMessageOfType(i == 0 ? 9 : i == 1 ? 8 : 18);
      (void)c.WaitForClose(std::chrono::seconds(5));
    }
    sessions.push_back(c.received());
  });
  RtmpClient client(PatientOptions());
  const RtmpTarget target = server.Target("app/inst?tok=1");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(client.Connect(target, "stream-key-123").ok());
    EXPECT_TRUE(client.IsPublishing());
    const Bytes big(5000, 0x5A);
    ASSERT_TRUE(client.SendVideo(16'777'300, big).ok());
    ASSERT_TRUE(client.SendAudio(21, Bytes{0xAF, 0x01, 0x21}).ok());
    ASSERT_TRUE(client.SendData(Bytes{0x05}).ok());
    ASSERT_TRUE(client.Poll().ok());
    client.Close();
    EXPECT_FALSE(client.IsPublishing());
  }
  ASSERT_TRUE(test::Eventually([&] { return server.finished() == 2; }, std::chrono::seconds(60)));
  server.Stop();
  ASSERT_EQ(sessions.size(), 2u);

  // The handshake: C0 is version 3, C1 begins with eight zero bytes, C2 echoes S1.
  EXPECT_EQ(c0c1s[0][0], 0x03);
  EXPECT_EQ(Bytes(c0c1s[0].begin() + 1, c0c1s[0].begin() + 9), Bytes(8, 0));
  EXPECT_EQ(c2s[0], s1s[0]);
  EXPECT_NE(Bytes(c0c1s[0].begin() + 9, c0c1s[0].end()), Bytes(c0c1s[1].begin() + 9, c0c1s[1].end()));

  for (std::size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::vector<RtmpMessage>& m = sessions[round];
    ASSERT_EQ(m.size(), 7u);
    // Set Chunk Size 4096 first, on chunk stream 2.
    EXPECT_EQ(m[0].type_id, kTypeSetChunkSize);
    EXPECT_EQ(m[0].chunk_stream_id, 2u);
    EXPECT_EQ(m[0].payload, (Bytes{0x00, 0x00, 0x10, 0x00}));
    // connect, createStream, publish on chunk stream 3; transaction ids continue across rounds.
    const double first_id = round == 0 ? 1.0 : 4.0;
    const auto connect = FakeRtmpConnection::Values(m[1]);
    EXPECT_EQ(StringAt(connect, 0), "connect");
    EXPECT_EQ(NumberAt(connect, 1), first_id);
    ASSERT_EQ(connect.size(), 3u);
    EXPECT_EQ(FindStringProperty(&connect[2], "app"), "app/inst?tok=1");
    EXPECT_EQ(FindStringProperty(&connect[2], "type"), "nonprivate");
    EXPECT_EQ(FindStringProperty(&connect[2], "flashVer"), "FMLE/3.0 (ZorviQuarnelo)");
    EXPECT_EQ(FindStringProperty(&connect[2], "tcUrl"),
              "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/app/inst?tok=1");
    ASSERT_EQ(connect[2].properties().size(), 4u);
    EXPECT_EQ(connect[2].properties()[0].key, "app");
    EXPECT_EQ(connect[2].properties()[3].key, "tcUrl");
    const auto create = FakeRtmpConnection::Values(m[2]);
    EXPECT_EQ(StringAt(create, 0), "createStream");
    EXPECT_EQ(NumberAt(create, 1), first_id + 1);
    ASSERT_EQ(create.size(), 3u);
    EXPECT_EQ(create[2].kind(), AmfValue::Kind::kNull);
    const auto publish = FakeRtmpConnection::Values(m[3]);
    EXPECT_EQ(StringAt(publish, 0), "publish");
    EXPECT_EQ(NumberAt(publish, 1), first_id + 2);
    EXPECT_EQ(StringAt(publish, 3), "stream-key-123");
    EXPECT_EQ(StringAt(publish, 4), "live");
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(m[i].type_id, kTypeCommandAmf0);
      EXPECT_EQ(m[i].chunk_stream_id, 3u);
      EXPECT_EQ(m[i].timestamp, 0u);
    }
    EXPECT_EQ(m[1].message_stream_id, 0u);
    EXPECT_EQ(m[3].message_stream_id, 1u);  // the stream id createStream returned
    // Video on chunk stream 6 (an extended time read back), audio on 4, data on 3 at time 0.
    EXPECT_EQ(m[4].type_id, kTypeVideo);
    EXPECT_EQ(m[4].chunk_stream_id, 6u);
    EXPECT_EQ(m[4].timestamp, 16'777'300u);
    EXPECT_EQ(m[4].payload.size(), 5000u);
    EXPECT_EQ(m[5].type_id, kTypeAudio);
    EXPECT_EQ(m[5].chunk_stream_id, 4u);
    EXPECT_EQ(m[5].timestamp, 21u);
    EXPECT_EQ(m[6].type_id, kTypeDataAmf0);
    EXPECT_EQ(m[6].chunk_stream_id, 3u);
    for (int i = 4; i <= 6; ++i) EXPECT_EQ(m[i].message_stream_id, 1u);
  }
}

// Scripts for the failures of Connect; each runs one connection. The answers to the commands
// all come right behind S2, so no wait of the client depends on when the server's thread runs:
// only the waits that must run out are short.
struct FailureCase {
  std::string_view name;
  FakeRtmpServer::Script script;
  std::string code;
  std::string message;
  std::int64_t handshake_timeout_ms = 10'000;
};

TEST(RtmpClientTest, ConnectFailures) {
  const auto set_chunk_size_zero = output::rtmp::WriteChunks(RtmpMessage{1, 2, 0, 0, {0, 0, 0, 0}}, 128);
  const auto answers = [](std::initializer_list<Bytes> messages) -> FakeRtmpServer::Script {
    Bytes behind_s2;
    for (const Bytes& m : messages) Append(behind_s2, m);
    return [behind_s2](FakeRtmpConnection& c) {
      (void)c.AcceptHandshake(3, behind_s2);
      c.WaitForStop();
    };
  };
  AmfPropertyList success;
  success.push_back({"code", AmfValue("NetConnection.Connect.Success")});
  const Bytes connected = CommandBytes({AmfValue("_result"), AmfValue(1.0), AmfValue(), AmfValue::Object(success)});
  const Bytes created = CommandBytes({AmfValue("_result"), AmfValue(2.0), AmfValue(), AmfValue(1.0)});
  AmfPropertyList level_only;
  level_only.push_back({"level", AmfValue("error")});
  const FailureCase cases[] = {
      {"unknown version", [](FakeRtmpConnection& c) { (void)c.AcceptHandshake(0x06); c.WaitForStop(); },
       "rtmp.handshake", "The server speaks an unknown RTMP version"},
      {"handshake cut short",
       [](FakeRtmpConnection& c) { (void)c.AcceptHandshake(3, {}, 3000); c.WaitForStop(); },
       "rtmp.handshake", "The server did not complete the handshake", 500},
      {"server closes during the handshake",
       [](FakeRtmpConnection& c) { (void)c.ReadExact(1537, milliseconds(2000)); },
       "rtmp.closed", "The server closed the connection"},
      {"malformed chunk stream behind S2", answers({set_chunk_size_zero}), "rtmp.protocol",
       "The server sent a malformed chunk stream"},
      {"_error to connect", answers({CommandBytes({AmfValue("_error"), AmfValue(1.0), AmfValue(), AmfValue()})}),
       "rtmp.rejected", "The server refused the connection"},
      {"silence after connect", answers({}), "rtmp.timeout", "The server did not answer: connect"},
      {"_error to createStream is not an answer",
       answers({connected, CommandBytes({AmfValue("_error"), AmfValue(2.0), AmfValue(), AmfValue()})}),
       "rtmp.timeout", "The server did not answer: createStream"},
      {"a createStream id the stream field cannot hold is not an answer",
       answers({connected, CommandBytes({AmfValue("_result"), AmfValue(2.0), AmfValue(), AmfValue(1e12)})}),
       "rtmp.timeout", "The server did not answer: createStream"},
      {"onStatus error to publish gives its code",
       answers({connected, created, OnStatusBytes("error", "NetStream.Publish.BadName")}), "rtmp.rejected",
       "NetStream.Publish.BadName"},
      {"onStatus error without a code",
       answers({connected, created,
                CommandBytes({AmfValue("onStatus"), AmfValue(0.0), AmfValue(), AmfValue::Object(level_only)}, 1)}),
       "rtmp.rejected", "The server rejected the stream"},
      {"onStatus status with another code",
       answers({connected, created, OnStatusBytes("status", "NetStream.Publish.Idle")}), "rtmp.rejected",
       "The server did not accept the publish"},
      {"silence after publish", answers({connected, created}), "rtmp.timeout",
       "The server did not answer: publish"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    FakeRtmpServer server(c.script);
    RtmpClientOptions options = ShortOptions();
    options.connect_timeout_ms = 10'000;
    options.handshake_timeout_ms = c.handshake_timeout_ms;
    RtmpClient client(options);
    const Status status = client.Connect(server.Target(), "key-for-tests");
    ExpectError(status, c.code, c.message);
    EXPECT_FALSE(client.IsPublishing());
    server.Stop();
  }
}

TEST(RtmpClientTest, UnreachableServerAndRefusedInput) {
  RtmpClient client(ShortOptions());
  RtmpTarget closed = *ParseRtmpUrl("rtmp://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/live");
  const Status refused = client.Connect(closed, "key");
  ExpectError(refused, "rtmp.connect", "The server could not be reached");
  EXPECT_EQ(refused.error().win32, 0u);

  ExpectError(client.Connect(closed, std::string(65'536, 'k')), "output.key", "The stream key is too long");
  RtmpTarget long_app = closed;
  long_app.app.assign(65'536, 'a');
  ExpectError(client.Connect(long_app, "key"), "output.url", "Only rtmp:// URLs are supported");
}

TEST(RtmpClientTest, ControlMessagesBehindTheHandshakeAreParsed) {
  // Window Acknowledgement Size 1000 and Set Chunk Size 4096 right behind S2; the connect answer
  // then comes in one chunk longer than 128 bytes; after publish, 1200 bytes of data must draw
  // an Acknowledgement.
  Bytes extra = output::rtmp::WriteChunks(RtmpMessage{5, 2, 0, 0, {0x00, 0x00, 0x03, 0xE8}}, 128);
  const Bytes size = output::rtmp::WriteChunks(RtmpMessage{1, 2, 0, 0, {0x00, 0x00, 0x10, 0x00}}, 128);
  extra.insert(extra.end(), size.begin(), size.end());
  std::optional<RtmpMessage> ack;
  FakeRtmpServer server([&](FakeRtmpConnection& c) {
    if (!c.AcceptHandshake(3, extra)) return;
    auto connect = c.ReadMessageOfType(20);
    if (!connect) return;
    AmfPropertyList info;
    info.push_back({"description", AmfValue(std::string(400, 'd'))});
    // The server's own chunk size is now 4096 as announced.
    (void)c.SendChunkSize(4096);
    (void)c.SendCommand({AmfValue("_result"), AmfValue(1.0), AmfValue(), AmfValue::Object(std::move(info))});
    if (!(c.ServeCreateStream() && c.ServePublish())) return;
    (void)c.Send(RtmpMessage{18, 5, 1, 0, Bytes(1200, 0x05)});
    ack = c.ReadMessageOfType(kTypeAcknowledgement);
  });
  RtmpClient client(PatientOptions());
  ASSERT_TRUE(Connected(client, server.Target()));
  // The client reads, and acknowledges, only while it polls: until the script has ended with
  // the acknowledgement.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.finished() == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(client.Poll().ok());
    std::this_thread::sleep_for(milliseconds(20));
  }
  server.Stop();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->chunk_stream_id, 2u);
  ASSERT_EQ(ack->payload.size(), 4u);
  const std::uint32_t acknowledged = (std::uint32_t{ack->payload[0]} << 24) | (ack->payload[1] << 16) |
                                     (ack->payload[2] << 8) | ack->payload[3];
  EXPECT_GE(acknowledged, 1200u);
}

// The publish answer comes in one write with 100 more commands and a ping behind it: Connect
// takes the answer before the commands behind could push it out of the pending list.
TEST(RtmpClientTest, PollAnswersPingsAndKeepsAtMost64Commands) {
  std::optional<RtmpMessage> pong;
  std::promise<void> sent;
  FakeRtmpServer server([&](FakeRtmpConnection& c) {
    if (!(c.AcceptHandshake() && c.ServeConnect() && c.ServeCreateStream())) return;
    if (!c.ReadMessageOfType(20)) return;
    Bytes burst = OnStatusBytes("status", "NetStream.Publish.Start");
    for (int i = 0; i < 100; ++i) {
      Append(burst, CommandBytes({AmfValue("onBWDone"), AmfValue(static_cast<double>(i)), AmfValue()}));
    }
    Append(burst, WriteChunks(RtmpMessage{4, 2, 0, 0, {0x00, 0x06, 0x00, 0x00, 0x12, 0x34}}, 128));
    Append(burst, WriteChunks(
        RtmpMessage{4, 2, 0, 0, {0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}}, 128));
    (void)c.Write(burst);
    pong = c.ReadMessageOfType(kTypeUserControl);
    sent.set_value();
    c.WaitForStop();
  });
  RtmpClient client(PatientOptions());
  ASSERT_TRUE(Connected(client, server.Target()));
  auto done = sent.get_future();
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (done.wait_for(milliseconds(10)) != std::future_status::ready && Clock::now() < deadline) {
    ASSERT_TRUE(client.Poll().ok());
  }
  ASSERT_EQ(done.wait_for(milliseconds(0)), std::future_status::ready);
  ASSERT_TRUE(client.Poll().ok());
  server.Stop();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->chunk_stream_id, 2u);
  EXPECT_EQ(pong->message_stream_id, 0u);
  EXPECT_EQ(pong->payload, (Bytes{0x00, 0x07, 0x00, 0x00, 0x12, 0x34}));
  EXPECT_EQ(client.PendingCommandCount(), 64u);
}

TEST(RtmpClientTest, AcknowledgementWindow) {
  struct Case {
    std::string_view name;
    std::optional<std::uint32_t> window;  // announced by the server; none: the default
    std::size_t bytes;                    // sent to the client after publish
    bool expect_ack;
  };
  const Case cases[] = {
      {"default window reached", std::nullopt, 2'600'000, true},
      {"default window not reached", std::nullopt, 2'000'000, false},
      {"a window of 0 stops acknowledgements", 0u, 2'600'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::atomic<int> acks{0};
    std::atomic<bool> answered{false};  // both pings
    FakeRtmpServer server([&](FakeRtmpConnection& conn) {
      if (!conn.ServePublishSession()) return;
      if (c.window) {
        const std::uint32_t w = *c.window;
        (void)conn.Send(RtmpMessage{5, 2, 0, 0, {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                                                 static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)}});
      }
      (void)conn.SendChunkSize(60'000);
      for (std::size_t left = c.bytes; left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, 50'000);
        (void)conn.Send(RtmpMessage{9, 6, 1, 0, Bytes(n, 0x27)});
        left -= n;
      }
      // Then a ping, and once it is answered a second one. A poll acknowledges after handling
      // what it read, and the second ping comes only after the first pong: the poll that answers
      // it comes after every acknowledgement the data called for.
      for (std::uint8_t ping = 1; ping <= 2; ++ping) {
        if (!conn.Send(RtmpMessage{kTypeUserControl, 2, 0, 0, {0x00, 0x06, 0, 0, 0, ping}})) return;
        for (;;) {
          auto m = conn.ReadMessage();
          if (!m) return;
          if (m->type_id == kTypeAcknowledgement) acks.fetch_add(1);
          if (m->type_id == kTypeUserControl && m->payload == Bytes{0x00, 0x07, 0, 0, 0, ping}) break;
        }
      }
      answered = true;
      conn.WaitForStop();
    });
    RtmpClient client(PatientOptions());
    const Status connected = client.Connect(server.Target(), "key-for-tests");
    ASSERT_TRUE(connected.ok()) << connected.error().code << ": " << connected.error().message;
    Status polled;
    ASSERT_TRUE(test::Eventually([&] { return (polled = client.Poll()).failed() || answered.load(); },
                                 std::chrono::seconds(60)));
    ASSERT_TRUE(polled.ok()) << polled.error().code;
    client.Close();
    server.Stop();
    EXPECT_EQ(acks.load(), c.expect_ack ? 1 : 0);
  }
}

// The error comes in the same write as the publish answer: Connect still succeeds, and the
// error is the next poll's.
TEST(RtmpClientTest, OnStatusErrorWhilePublishingFailsPoll) {
  FakeRtmpServer server([](FakeRtmpConnection& c) {
    if (!(c.AcceptHandshake() && c.ServeConnect() && c.ServeCreateStream())) return;
    if (!c.ReadMessageOfType(20)) return;
    Bytes burst = OnStatusBytes("status", "NetStream.Publish.Start");
    Append(burst, OnStatusBytes("error", "NetStream.Publish.Denied"));
    (void)c.Write(burst);
    c.WaitForStop();
  });
  RtmpClient client(PatientOptions());
  ASSERT_TRUE(Connected(client, server.Target()));
  Status status;
  for (int i = 0; i < 100 && status.ok(); ++i) {
    status = client.Poll();
    std::this_thread::sleep_for(milliseconds(10));
  }
  ExpectError(status, "rtmp.rejected", "NetStream.Publish.Denied");
  EXPECT_FALSE(client.IsPublishing());
}

TEST(RtmpClientTest, SendBoundsAndOversizedMessages) {
  FakeRtmpServer server([](FakeRtmpConnection& c) {
    if (c.ServePublishSession()) c.WaitForStop();  // never reads again
  }, {.receive_buffer_bytes = 4096});
  RtmpClient client(PatientOptions());  // its send stall bound stays short
  ASSERT_TRUE(Connected(client, server.Target()));
  const Status too_large = client.SendVideo(0, Bytes(kMaxOutgoingMessage, 0));
  ExpectError(too_large, "rtmp.send", "The message is too large to send");
  EXPECT_EQ(too_large.error().win32, static_cast<std::uint32_t>(EMSGSIZE));
  const Bytes frame(1 << 20, 0x27);
  Status status;
  for (int i = 0; i < 200 && status.ok(); ++i) status = client.SendVideo(0, frame);
  ExpectError(status, "rtmp.send", "The connection dropped while sending");
  EXPECT_EQ(status.error().win32, static_cast<std::uint32_t>(ETIMEDOUT));
}

TEST(RtmpClientTest, ConnectAttemptIsBounded) {
  test::HangingListener listener;
  RtmpClient client(ShortOptions());
  const Status status =
      client.Connect(*ParseRtmpUrl("rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/live"), "key");
  ExpectError(status, "rtmp.connect", "The server could not be reached");
  EXPECT_EQ(status.error().win32, static_cast<std::uint32_t>(ETIMEDOUT));
}

// Abort from another thread ends each kind of wait at once: every bound is two minutes, and the
// test waits one for the aborted call.
TEST(RtmpClientTest, AbortEndsEveryWait) {
  test::HangingListener hanging;
  std::atomic<bool> waiting{false};  // the script has seen the client enter the wait
  const auto silent = [&](FakeRtmpConnection& c) {
    if (c.ReadExact(1537, milliseconds(60'000))) waiting = true;  // C0 + C1: waiting for S0
    c.WaitForStop();
  };
  const auto mute_after_handshake = [&](FakeRtmpConnection& c) {
    if (c.AcceptHandshake() && c.ReadMessageOfType(20, milliseconds(60'000))) waiting = true;
    c.WaitForStop();
  };
  const auto stops_reading = [](FakeRtmpConnection& c) {
    if (c.ServePublishSession()) c.WaitForStop();
  };
  struct Case {
    std::string_view name;
    FakeRtmpServer::Script script;  // null: the hanging listener
    bool send_after_connect;
    std::string code;
  };
  const Case cases[] = {
      {"connecting", nullptr, false, "rtmp.connect"},
      {"handshaking", silent, false, "rtmp.recv"},
      {"waiting for the connect answer", mute_after_handshake, false, "rtmp.recv"},
      {"blocked in a send", stops_reading, true, "rtmp.send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::optional<FakeRtmpServer> server;
    if (c.script) server.emplace(c.script, test::FakeRtmpServerOptions{.receive_buffer_bytes = 4096});
    const RtmpTarget target =
        server ? server->Target()
               : *ParseRtmpUrl("rtmp://127.0.0.1:" + std::to_string(hanging.port()) + "/live");
    RtmpClientOptions bounds;
    bounds.connect_timeout_ms = bounds.handshake_timeout_ms = bounds.command_timeout_ms =
        bounds.send_stall_timeout_ms = 120'000;
    RtmpClient client(bounds);
    std::atomic<bool> sending{false};
    auto worker = std::async(std::launch::async, [&]() -> Status {
      if (!c.send_after_connect) return client.Connect(target, "key-for-tests");
      QUARNELO_TRY(client.Connect(target, "key-for-tests"));
      sending = true;
      const Bytes frame(1 << 20, 0x27);
      for (;;) QUARNELO_TRY(client.SendVideo(0, frame));
    });
    if (c.send_after_connect) {
      ASSERT_TRUE(test::Eventually([&] { return sending.load(); }, std::chrono::seconds(60)));
      std::this_thread::sleep_for(milliseconds(300));  // sends stop making progress
    } else if (c.script) {
      ASSERT_TRUE(test::Eventually([&] { return waiting.exchange(false); }, std::chrono::seconds(60)));
    } else {
      ASSERT_TRUE(test::Eventually([&] { return hanging.WaitingConnects() == 1; }, std::chrono::seconds(60)));
    }
    client.Abort();
    // Half the bound the wait would otherwise run into.
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const Status status = worker.get();
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, c.code);
    EXPECT_EQ(status.error().win32, static_cast<std::uint32_t>(ECANCELED));
    // The client stays aborted.
    EXPECT_EQ(client.Connect(target, "key").error().win32, static_cast<std::uint32_t>(ECANCELED));
  }
}

// The measurement is held to what the reader took, whenever it got to run: the bytes it had read
// by the end of the measurement left the client, and what left the client was read or still
// waits in the reader's small buffer. Bytes still queued in the client's kernel do not count.
TEST(RtmpClientTest, ProbeUploadMeasuresWhatTheLinkCarries) {
  struct Taken {
    Clock::time_point at;
    std::size_t bytes;  // read in all by `at`
  };
  std::mutex mutex;
  std::vector<Taken> taken_log;  // guarded by mutex
  // A reader that takes 125,000 bytes a second (1 Mbit/s) from the first byte of the probe on,
  // through a small receive buffer.
  FakeRtmpServer slow([&](FakeRtmpConnection& c) {
    if (!c.ServePublishSession()) return;
    const auto first = c.ReadSome(1, test::kUntilStop);
    if (!first) return;
    const auto start = Clock::now();
    std::size_t taken = first->size();
    for (;;) {
      const auto allowed = static_cast<std::size_t>(
          std::chrono::duration<double>(Clock::now() - start).count() * 125'000) + 1;
      if (allowed > taken) {
        auto bytes = c.ReadSome(std::min<std::size_t>(allowed - taken, 65536), milliseconds(50));
        if (!bytes) return;
        taken += bytes->size();
        std::lock_guard lock(mutex);
        taken_log.push_back({Clock::now(), taken});
      } else {
        std::this_thread::sleep_for(milliseconds(5));
      }
    }
  }, {.receive_buffer_bytes = 16384});
  RtmpClient client;
  const Clock::time_point called = Clock::now();
  auto measured = client.ProbeUpload(slow.Target(), "key-for-tests", 3000, 12'000);
  const Clock::time_point returned = Clock::now();
  ASSERT_TRUE(measured.ok()) << measured.error().code << " " << measured.error().win32;
  // Until the reader has read past the measurement (or all there was).
  ASSERT_TRUE(test::Eventually([&] {
    std::lock_guard lock(mutex);
    return slow.finished() > 0 || (!taken_log.empty() && taken_log.back().at >= returned);
  }, std::chrono::seconds(60)));
  slow.Stop();
  EXPECT_GE(measured->duration_ms, 3000u);
  const Clock::time_point ended_by = called + milliseconds(measured->duration_ms);
  std::size_t read_before_end = 0;
  std::size_t read_after_end = 0;
  for (const Taken& t : taken_log) {
    if (t.at <= ended_by) read_before_end = t.bytes;
    read_after_end = t.bytes;
    if (t.at >= returned) break;
  }
  // The reader's buffer holds 32 KiB (twice SO_RCVBUF); 64 KiB leaves room for the kernel's slack.
  constexpr std::size_t kReaderBuffer = 65'536;
  EXPECT_GE(measured->upload_kbps, read_before_end * 8 / measured->duration_ms);
  EXPECT_LE(measured->upload_kbps, (read_after_end + kReaderBuffer) * 8 / measured->duration_ms);
  // Bytes handed over include what was still queued in the kernel at the end.
  EXPECT_GE(measured->bytes_sent * 8 / measured->duration_ms, measured->upload_kbps);
  EXPECT_FALSE(client.IsPublishing());
}

TEST(RtmpClientTest, ProbeUploadClampsItsDurationAndCeiling) {
  std::vector<RtmpMessage> data;
  FakeRtmpServer fast([&](FakeRtmpConnection& c) {
    if (!c.ServePublishSession()) return;
    while (auto m = c.ReadMessage(milliseconds(500))) {
      if (m->type_id == kTypeDataAmf0 && data.empty()) data.push_back(*m);
    }
  });
  RtmpClient client;
  auto measured = client.ProbeUpload(fast.Target(), "key-for-tests", 50, 100'000);
  ASSERT_TRUE(measured.ok());
  EXPECT_GE(measured->duration_ms, 100u);
  EXPECT_LT(measured->duration_ms, 1000u);
  EXPECT_LE(measured->upload_kbps, 50'000u);
  fast.Stop();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].chunk_stream_id, 3u);
  EXPECT_EQ(data[0].payload.size(), 16'411u);
  const auto values = FakeRtmpConnection::Values(data[0]);
  EXPECT_EQ(StringAt(values, 0), "onTextData");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(FindStringProperty(&values[1], "probe"), std::string(16'384, 'x'));
}

TEST(RtmpClientTest, PublishingRecordLeavesTheQueryOut) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("rtmp-log-" + std::to_string(::getpid()));
  LoggerOptions options;
  options.directory = folder;
  options.process_name = "rtmp";
  ASSERT_TRUE(Logger::Instance().Initialize(options).ok());
  FakeRtmpServer server([](FakeRtmpConnection& c) {
    if (c.ServePublishSession()) c.WaitForStop();
  });
  RtmpClient client(PatientOptions());
  ASSERT_TRUE(client.Connect(server.Target("live/x?token=hush-hush-123"), "key-for-tests").ok());
  client.Close();
  server.Stop();
  Logger::Instance().Close();
  std::ifstream file(folder / "rtmp.jsonl");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);
  EXPECT_NE(text.find("\"event\":\"publishing\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"app\":\"live/x\""), std::string::npos) << text;
  EXPECT_EQ(text.find("hush-hush"), std::string::npos) << text;
  EXPECT_EQ(text.find("key-for-tests"), std::string::npos) << text;
}

}  // namespace
}  // namespace quarnelo::output::rtmp
