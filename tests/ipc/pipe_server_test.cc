// The pipe server over real sockets: framing on the wire, queue order, handshake gating of
// broadcasts, slow and vanished clients, the session limit, the peer check, drain and stop.
#include "ipc/pipe_server.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "ipc/channel_fixture.h"
#include "platform/unix_socket.h"
#include "ipc/handler_test_support.h"
#include "support/eventually.h"
#include "support/process_state.h"
#include "support/fake_controllers.h"
#include "support/other_user.h"

namespace quarnelo::ipc {
namespace {

namespace pb = control::v1;
using namespace std::chrono_literals;
using test::LocalChannel;
using test::TestClient;

std::vector<std::uint8_t> FrameOf(const pb::Request& request, const std::string& id) {
  pb::Envelope envelope = MakeEnvelope();
  envelope.set_message_id(id);
  *envelope.mutable_request() = request;
  return EncodeFrame(envelope).value();
}

// The pipe server's records of one event, in order.
std::vector<nlohmann::ordered_json> ServerRecords(const testing::LogCapture& log,
                                                 std::string_view event) {
  std::vector<nlohmann::ordered_json> matching;
  for (auto& record : log.Records()) {
    if (record.value("component", "") == "ipc.pipe_server" && record.value("event", "") == event) {
      matching.push_back(record);
    }
  }
  return matching;
}

// The server wrote exactly one record of `event`: a warning with `message` about session 1.
void ExpectOneWarningAboutTheFirstSession(const testing::LogCapture& log, std::string_view event,
                                          std::string_view message) {
  const auto records = ServerRecords(log, event);
  ASSERT_EQ(records.size(), 1u) << event;
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["message"], message);
  EXPECT_EQ(records[0]["fields"], (nlohmann::ordered_json{{"session_id", 1}}));
}

TEST(PipeServerTest, StartAndStopRules) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  PipeServerOptions same;
  same.pipe_name = Utf8ToWide(channel->pipe_name);

  Status again = channel->server->Start(same);
  ASSERT_TRUE(again.failed());
  EXPECT_EQ(again.error().code, "ipc.already_started");
  EXPECT_EQ(again.error().message, "The pipe server is already running");

  PipeServer other(channel->dispatcher.get(), channel->shutdown.get());
  other.Stop();  // before Start: nothing
  Status empty_name = other.Start(PipeServerOptions{});
  ASSERT_TRUE(empty_name.failed());
  EXPECT_EQ(empty_name.error().code, "ipc.invalid_pipe_name");
  EXPECT_EQ(empty_name.error().message, "The pipe name must not be empty");

  Status taken = other.Start(same);
  ASSERT_TRUE(taken.failed());
  EXPECT_EQ(taken.error().code, "ipc.create_pipe");
  EXPECT_EQ(taken.error().message, "Could not create the control pipe");
  EXPECT_EQ(taken.error().win32, static_cast<std::uint32_t>(EADDRINUSE));

  channel->server->Stop();
  channel->server->Stop();  // second Stop: nothing
  EXPECT_EQ(TestClient::Connect(channel->pipe_name).error().win32,
            static_cast<std::uint32_t>(ECONNREFUSED));

  // A stopped server starts again under the same name.
  ASSERT_TRUE(channel->server->Start(same).ok());
  EXPECT_TRUE(channel->ConnectHandshaken().ok());
}

TEST(PipeServerTest, RequestsInOneWriteAreAnsweredInOrder) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  auto client = channel->ConnectHandshaken();
  ASSERT_TRUE(client.ok());
  std::vector<std::uint8_t> bytes = FrameOf(test::PingRequest(1), "first");
  const std::vector<std::uint8_t> second = FrameOf(test::PingRequest(2), "second");
  bytes.insert(bytes.end(), second.begin(), second.end());
  ASSERT_TRUE(client->SendBytes(bytes).ok());
  auto one = client->Receive();
  auto two = client->Receive();
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(one->correlation_id(), "first");
  EXPECT_EQ(one->response().ping().nonce(), 1u);
  EXPECT_EQ(two->correlation_id(), "second");
  EXPECT_EQ(two->response().ping().nonce(), 2u);
}

TEST(PipeServerTest, SplitRequestIsHandledOnceComplete) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  auto client = channel->ConnectHandshaken();
  ASSERT_TRUE(client.ok());
  const std::vector<std::uint8_t> bytes = FrameOf(test::PingRequest(77), "split");
  for (std::size_t cut : {std::size_t{2}, std::size_t{4}, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(client->SendBytes(std::span(bytes).first(cut)).ok());
    EXPECT_TRUE(client->StaysQuiet(100ms));
    ASSERT_TRUE(client->SendBytes(std::span(bytes).subspan(cut)).ok());
    auto reply = client->Receive();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->response().ping().nonce(), 77u);
  }
}

TEST(PipeServerTest, BadFramesGetOneReplyThenTheConnectionCloses) {
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    pb::ErrorCode code;
    std::string_view message;
    std::string_view status;  // as the "bad_frame" record names it
  };
  const Case cases[] = {
      {"too large", {0x01, 0x00, 0x10, 0x00}, pb::ERROR_CODE_MESSAGE_TOO_LARGE,
       "The frame exceeds the maximum accepted size", "too_large"},
      {"zero length", {0, 0, 0, 0}, pb::ERROR_CODE_MALFORMED_FRAME,
       "A frame declared a zero-length payload", "zero_length"},
      {"not an envelope", {0x03, 0, 0, 0, 0xff, 0xff, 0xff}, pb::ERROR_CODE_MALFORMED_FRAME,
       "The frame could not be decoded", "malformed"},
  };
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  std::uint64_t session_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto client = channel->ConnectHandshaken();
    ASSERT_TRUE(client.ok());
    ++session_id;
    testing::LogCapture log;
    ASSERT_TRUE(client->SendBytes(c.bytes).ok());
    auto reply = client->Receive();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->correlation_id(), "");
    EXPECT_EQ(reply->response().error().code(), c.code);
    EXPECT_EQ(reply->response().error().message(), c.message);
    EXPECT_TRUE(client->WaitForClose());
    // The record precedes the reply; later records of the ending session may still be written.
    const auto records = ServerRecords(log, "bad_frame");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["level"], "warn");
    EXPECT_EQ(records[0]["message"], "Closing a client that sent an invalid frame");
    const std::uint32_t declared = c.bytes[0] | (c.bytes[1] << 8) | (c.bytes[2] << 16);
    EXPECT_EQ(records[0]["fields"],
              (nlohmann::ordered_json{{"session_id", session_id},
                                      {"frame_status", c.status},
                                      {"declared_length", declared}}));
  }
}

TEST(PipeServerTest, RequestBeforeTheHandshakeIsRefusedAndClosed) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  auto client = channel->Connect();
  ASSERT_TRUE(client.ok());
  auto reply = client->Call(test::PingRequest(5));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->error().code(), pb::ERROR_CODE_UNAUTHENTICATED);
  EXPECT_TRUE(client->WaitForClose());
}

TEST(PipeServerTest, BroadcastsReachOnlyHandshakenClients) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  auto handshaken = channel->ConnectHandshaken();
  auto connected = channel->Connect();
  auto refused = channel->Connect();
  ASSERT_TRUE(handshaken.ok() && connected.ok() && refused.ok());
  test::HelloOptions wrong = channel->Hello();
  wrong.session_token.assign(32, 0);
  auto refusal = refused->Handshake(wrong);
  ASSERT_TRUE(refusal.ok());
  EXPECT_EQ(refusal->error().code(), pb::ERROR_CODE_UNAUTHENTICATED);

  const std::uint64_t sequence = channel->BroadcastHeartbeat();
  auto event = handshaken->AwaitEvent(pb::Event::kHeartbeat);
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->event().heartbeat().event_sequence(), sequence);
  EXPECT_TRUE(connected->StaysQuiet(200ms));
  EXPECT_TRUE(refused->WaitForClose());
  EXPECT_TRUE(refused->inbox().empty());
  EXPECT_EQ(channel->server->HandshakenSessionCount(), 1u);
}

TEST(PipeServerTest, ServerHelloAlwaysPrecedesEvents) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  std::atomic<bool> stop{false};
  std::thread broadcaster([&] {
    while (!stop.load()) {
      channel->BroadcastHeartbeat();
      std::this_thread::sleep_for(50us);
    }
  });
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    auto client = channel->Connect();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client->SendRequest(test::HelloRequest(channel->Hello())).ok());
    auto first = client->Receive();
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first->has_response() && first->response().has_server_hello());
  }
  stop.store(true);
  broadcaster.join();
}

TEST(PipeServerTest, EventsQueuedBeforeAReplyArriveBeforeIt) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  auto client = channel->ConnectHandshaken();
  ASSERT_TRUE(client.ok());
  std::vector<std::uint64_t> sent;
  for (int i = 0; i < 20; ++i) sent.push_back(channel->BroadcastHeartbeat());
  auto id = client->SendRequest(test::PingRequest(9));
  ASSERT_TRUE(id.ok());
  std::vector<std::uint64_t> seen;
  for (;;) {
    auto next = client->Receive();
    ASSERT_TRUE(next.ok());
    if (next->has_response()) {
      EXPECT_EQ(next->correlation_id(), id.value());
      break;
    }
    seen.push_back(next->event().heartbeat().event_sequence());
  }
  EXPECT_EQ(seen, sent);
}

// The engine's adapters publish a change from inside the controller call, before the handler has
// built its reply: through the real server and session, the client reads the event first.
TEST(PipeServerTest, EventsBroadcastFromInsideARequestArriveBeforeItsResponse) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  testing::FakeAudioController audio;
  audio.on_change = [&](std::string_view) {
    channel->server->Broadcast(
        channel->dispatcher->MakeAudioMixerChangedEvent(TakeEventSequence(channel->events)));
  };
  channel->dispatcher->SetAudioController(&audio);
  auto client = channel->ConnectHandshaken();
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    pb::Request request;
    request.mutable_set_audio_track()->set_track_id("t1");
    auto id = client->SendRequest(request);
    ASSERT_TRUE(id.ok());
    auto first = client->Receive();
    auto second = client->Receive();
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->event().kind_case(), pb::Event::kAudioMixerChanged);
    EXPECT_EQ(first->event().audio_mixer_changed().mixer().mixer_revision(),
              second->response().set_audio_track().mixer().mixer_revision());
    EXPECT_EQ(second->correlation_id(), id.value());
    EXPECT_EQ(second->response().error().code(), pb::ERROR_CODE_OK);
  }
  channel->server->Stop();  // before the fake goes away
}

constexpr char kDropped[] = "Dropping a client that is not consuming events";

TEST(PipeServerTest, ClientThatStopsReadingIsDroppedByBroadcast) {
  testing::LogCapture log;
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  auto stalled = channel->ConnectHandshaken();
  auto reading = channel->ConnectHandshaken();
  ASSERT_TRUE(stalled.ok() && reading.ok());
  std::atomic<bool> done{false};
  std::atomic<int> received{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (reading->Receive(100ms).ok()) received.fetch_add(1);
    }
  });
  // The reading client is never more than a few events behind, however rarely a busy machine
  // runs its thread: only the stalled one can fill its queue.
  constexpr int kAhead = 16;
  int broadcasts = 0;
  while (channel->server->HandshakenSessionCount() > 1 && broadcasts < 200'000) {
    const auto paced = std::chrono::steady_clock::now() + 10s;
    while (broadcasts - received.load() >= kAhead && std::chrono::steady_clock::now() < paced) {
      std::this_thread::sleep_for(100us);
    }
    if (broadcasts - received.load() >= kAhead) break;  // the reading client stopped receiving
    channel->BroadcastHeartbeat();
    ++broadcasts;
  }
  EXPECT_EQ(channel->server->HandshakenSessionCount(), 1u);
  EXPECT_TRUE(stalled->WaitForClose(10s));  // after whatever was already on its way
  EXPECT_LT(stalled->history().size(), static_cast<std::size_t>(broadcasts) + 1);
  // The reading client kept up and is still served.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (received.load() < broadcasts && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(received.load(), broadcasts);
  done.store(true);
  reader.join();
  auto pong = reading->Call(test::PingRequest(3));
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->ping().nonce(), 3u);
  channel->server->Stop();  // no thread writes records any more
  // The stalled client's drop is logged once; nothing else is dropped.
  ExpectOneWarningAboutTheFirstSession(log, "broadcast_dropped", kDropped);
}

// A dropped session stays listed until its threads end, and every broadcast meanwhile finds it
// closing. Here its reader is held inside a request, so it stays listed through a burst of
// broadcasts: the drop is still logged once.
TEST(PipeServerTest, ADroppedClientIsLoggedOnceWhileItsThreadsEnd) {
  testing::LogCapture log;
  testing::FakeAudioController audio;
  std::atomic<bool> entered{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  audio.on_call = [&](std::string_view) {
    entered.store(true);
    released.wait();
  };
  PipeServerOptions options;
  options.max_queued_frames = 4;
  auto channel = LocalChannel::Start(options);
  ASSERT_TRUE(channel);
  // Lets the held reader go before the channel stops, whatever fails first.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { (*this)(); }
  } let_go{release};
  channel->dispatcher->SetAudioController(&audio);
  auto stalled = channel->ConnectHandshaken();
  ASSERT_TRUE(stalled.ok());
  pb::Request request;
  request.mutable_set_audio_track()->set_track_id("t1");
  ASSERT_TRUE(stalled->SendRequest(request).ok());
  ASSERT_TRUE(test::Eventually([&] { return entered.load(); }, 10s));

  // Far more than the socket and a queue of 4 hold: most of them find the session closing.
  for (int i = 0; i < 2'000; ++i) channel->BroadcastHeartbeat();
  EXPECT_EQ(channel->server->HandshakenSessionCount(), 1u);  // still listed: its reader is held
  let_go();
  EXPECT_TRUE(stalled->WaitForClose(10s));
  channel->server->Stop();  // before the fake goes away; no thread writes records any more
  ExpectOneWarningAboutTheFirstSession(log, "broadcast_dropped", kDropped);
}

// Built by appending: GCC 12 at -O3 warns falsely about "literal" + std::string.
std::string PingId(int i) {
  std::string id = "p";
  id += std::to_string(i);
  return id;
}

std::vector<std::uint8_t> PingBurst(int count) {
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < count; ++i) {
    const auto frame = FrameOf(test::PingRequest(i), PingId(i));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  return burst;
}

// Sends all of `bytes` on `fd` from a thread of its own (it ends early if a send fails), so the
// caller can read the replies meanwhile. `bytes` must outlive the thread.
std::thread SendInBackground(int fd, const std::vector<std::uint8_t>& bytes) {
  return std::thread([fd, &bytes] {
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
      const std::int64_t sent = platform::SendSome(fd, rest);
      if (sent <= 0) return;
      rest = rest.subspan(static_cast<std::size_t>(sent));
    }
  });
}

TEST(PipeServerTest, ClientThatReadsWhilePipeliningGetsEveryReply) {
  testing::LogCapture log;
  PipeServerOptions options;
  options.max_queued_frames = 4;
  auto channel = LocalChannel::Start(options);
  ASSERT_TRUE(channel);
  auto client = channel->ConnectHandshaken();
  ASSERT_TRUE(client.ok());
  constexpr int kRequests = 4000;
  const std::vector<std::uint8_t> burst = PingBurst(kRequests);
  std::thread writer = SendInBackground(client->fd(), burst);
  for (int i = 0; i < kRequests; ++i) {
    auto reply = client->Receive(10s);
    ASSERT_TRUE(reply.ok()) << i;
    ASSERT_EQ(reply->correlation_id(), PingId(i));
  }
  writer.join();
  channel->server->Stop();
}

// Replies leave from the reader thread when nothing else is queued and from the writer
// otherwise; events broadcast meanwhile must neither cut into a reply nor overtake one queued
// before them.
TEST(PipeServerTest, EventsBroadcastDuringPipelinedRepliesKeepEveryFrameWholeAndInOrder) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  auto client = channel->ConnectHandshaken();
  ASSERT_TRUE(client.ok());
  constexpr int kRequests = 3000;
  constexpr int kEvents = 3000;
  const std::vector<std::uint8_t> burst = PingBurst(kRequests);
  std::thread writer = SendInBackground(client->fd(), burst);
  std::vector<std::uint64_t> sent_events;
  std::atomic<std::size_t> events_read{0};
  std::thread broadcaster([&] {
    // At most 64 events unread at a time: a full queue would rightly drop this client.
    for (int i = 0; i < kEvents; ++i) {
      while (sent_events.size() > events_read.load() + 64) std::this_thread::sleep_for(100us);
      sent_events.push_back(channel->BroadcastHeartbeat());
    }
  });
  int replies = 0;
  std::vector<std::uint64_t> seen_events;
  while (replies < kRequests || seen_events.size() < static_cast<std::size_t>(kEvents)) {
    auto next = client->Receive(10s);
    ASSERT_TRUE(next.ok()) << "after " << replies << " replies and " << seen_events.size()
                           << " events: " << next.error().code;
    if (next->has_response()) {
      ASSERT_EQ(next->correlation_id(), PingId(replies));
      ++replies;
    } else {
      seen_events.push_back(next->event().heartbeat().event_sequence());
      events_read.store(seen_events.size());
    }
  }
  writer.join();
  broadcaster.join();
  EXPECT_EQ(seen_events, sent_events);
  channel->server->Stop();
}

TEST(PipeServerTest, ClientThatStopsReadingLosesItsSessionAfterTheWriteStall) {
  struct Case {
    std::string_view name;
    bool pipeline;  // else one reply larger than both socket buffers
  };
  const Case cases[] = {{"pipelined requests", true}, {"one large reply", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    testing::LogCapture log;
    PipeServerOptions options;
    options.max_queued_frames = 4;
    options.write_stall_timeout_ms = 300;
    auto channel = LocalChannel::Start(options);
    ASSERT_TRUE(channel);
    testing::FakeSceneController scenes;
    scenes.export_document = std::string(kMaxFramePayloadBytes - 65'536, 'd');  // beyond both sockets
    channel->dispatcher->SetSceneController(&scenes);
    auto client = channel->ConnectHandshaken();
    ASSERT_TRUE(client.ok());
    std::thread writer;
    if (c.pipeline) {
      writer = std::thread([&, fd = client->fd(), burst = PingBurst(40000)] {
        (void)platform::SendSome(fd, burst);  // may stop early once the engine gives up
      });
    } else {
      pb::Request request;
      request.mutable_export_scene_collection()->set_collection_id("c1");
      ASSERT_TRUE(client->SendRequest(request).ok());
    }
    // No broadcast comes to push the session out: the stalled writer alone must end it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (channel->server->HandshakenSessionCount() > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(channel->server->HandshakenSessionCount(), 0u);
    if (writer.joinable()) {
      ::shutdown(client->fd(), SHUT_RDWR);
      writer.join();
    }
    channel->server->Stop();  // no thread writes records any more
    ExpectOneWarningAboutTheFirstSession(log, "write_timeout", "Closing a client that stopped reading");
  }
}

TEST(PipeServerTest, ConnectionsThatDoNotCompleteTheHandshakeInTimeAreClosed) {
  testing::LogCapture log;
  PipeServerOptions options;
  options.handshake_timeout_ms = 300;
  auto channel = LocalChannel::Start(options);
  ASSERT_TRUE(channel);
  auto handshaken = channel->ConnectHandshaken();
  ASSERT_TRUE(handshaken.ok());
  // Every other slot: silent connections, and one that trickles a frame it never finishes.
  std::vector<TestClient> idle;
  for (int i = 0; i < 7; ++i) {
    auto client = channel->Connect();
    ASSERT_TRUE(client.ok());
    idle.push_back(std::move(client).value());
  }
  // A byte well within the time-out each time, for far longer than the time-out: a deadline that
  // each byte renewed would let the frame be finished. How many bytes get in before the server
  // ends the connection (the next send fails) depends on how often a busy machine runs this thread.
  constexpr auto kPace = 80ms;
  const std::vector<std::uint8_t> hello = FrameOf(test::HelloRequest(channel->Hello()), "h");
  ASSERT_GT(static_cast<std::int64_t>(hello.size()) * kPace,
            10 * std::chrono::milliseconds(options.handshake_timeout_ms));
  std::size_t trickled = 0;
  while (trickled + 1 < hello.size() &&
         idle.back().SendBytes(std::span(hello).subspan(trickled, 1)).ok()) {
    ++trickled;
    std::this_thread::sleep_for(kPace);
  }
  EXPECT_LT(trickled + 1, hello.size()) << "the server waited for the whole frame";
  for (auto& client : idle) EXPECT_TRUE(client.WaitForClose(5s));
  for (auto& client : idle) EXPECT_TRUE(client.inbox().empty());
  // The slots are free again, and the handshake deadline never applies after a handshake.
  EXPECT_TRUE(channel->ConnectHandshaken().ok());
  auto pong = handshaken->Call(test::PingRequest(6));
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->ping().nonce(), 6u);
  channel->server->Stop();
  const auto closed = ServerRecords(log, "handshake_timeout");
  ASSERT_EQ(closed.size(), idle.size());
  EXPECT_EQ(closed[0]["level"], "warn");
  EXPECT_EQ(closed[0]["message"], "Closing a client that did not complete the handshake in time");
}

// An envelope of exactly `payload_bytes`, made up to that size with an unknown field.
std::vector<std::uint8_t> PaddedFrame(const pb::Request& request, std::size_t payload_bytes) {
  pb::Envelope envelope;
  envelope.set_message_id("padded");
  *envelope.mutable_request() = request;
  std::string payload = envelope.SerializeAsString();
  // Field 1000, length-delimited: a two-byte tag, a three-byte length, then the filler.
  const std::size_t filler = payload_bytes - payload.size() - 5;
  payload += {static_cast<char>(0xC2), static_cast<char>(0x3E)};
  payload += {static_cast<char>(0x80 | (filler & 0x7F)), static_cast<char>(0x80 | ((filler >> 7) & 0x7F)),
              static_cast<char>(filler >> 14)};
  payload.append(filler, 'x');
  std::vector<std::uint8_t> frame(kFrameHeaderBytes);
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) frame[i] = static_cast<std::uint8_t>(payload.size() >> (8 * i));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

TEST(PipeServerTest, FramesBeforeTheHandshakeAreLimitedToWhatAHelloNeeds) {
  struct Case {
    std::string_view name;
    bool handshaken;
    std::size_t payload_bytes;
    pb::ErrorCode code;  // of the reply to a padded ping
    bool closes;
  };
  const Case cases[] = {
      {"at the limit before the handshake", false, kMaxPreHandshakePayloadBytes,
       pb::ERROR_CODE_UNAUTHENTICATED, true},
      {"over the limit before the handshake", false, kMaxPreHandshakePayloadBytes + 1,
       pb::ERROR_CODE_MESSAGE_TOO_LARGE, true},
      {"over that limit after the handshake", true, kMaxPreHandshakePayloadBytes + 1,
       pb::ERROR_CODE_OK, false},
  };
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto client = c.handshaken ? channel->ConnectHandshaken() : channel->Connect();
    ASSERT_TRUE(client.ok());
    const std::vector<std::uint8_t> frame = PaddedFrame(test::PingRequest(8), c.payload_bytes);
    ASSERT_EQ(frame.size(), kFrameHeaderBytes + c.payload_bytes);
    ASSERT_TRUE(client->SendBytes(frame).ok());
    auto reply = client->Receive();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->response().error().code(), c.code);
    if (c.closes) {
      EXPECT_TRUE(client->WaitForClose());
    } else {
      EXPECT_EQ(reply->response().ping().nonce(), 8u);
      EXPECT_TRUE(client->StaysQuiet(100ms));
    }
  }
}

TEST(PipeServerTest, RequestWhoseIdCannotBeEchoedGetsOneReplyAndKeepsTheSession) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  auto client = channel->ConnectHandshaken();
  ASSERT_TRUE(client.ok());
  const std::string id(kMaxFramePayloadBytes - 64, 'i');
  const std::vector<std::uint8_t> frame = FrameOf(test::PingRequest(1), id);
  ASSERT_LE(frame.size(), kFrameHeaderBytes + kMaxFramePayloadBytes);
  ASSERT_TRUE(client->SendBytes(frame).ok());
  auto reply = client->Receive();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->correlation_id(), id.substr(0, kMaxMessageIdBytes));
  EXPECT_EQ(reply->response().error().code(), pb::ERROR_CODE_INVALID_ARGUMENT);
  EXPECT_EQ(reply->response().error().message(), "The message identifier is too long");
  auto pong = client->Call(test::PingRequest(2));
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->ping().nonce(), 2u);
}

TEST(PipeServerTest, AcceptedSocketsHoldAPipesWorthOfFrames) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  auto client = channel->ConnectHandshaken();
  ASSERT_TRUE(client.ok());
  // The server's end of the connection lives in this process: the one socket bound to the pipe's
  // address that is not the listener.
  const std::string address = std::string(1, '\0') + ControlSocketName(channel->pipe_name);
  int server_ends = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_un name{};
    socklen_t length = sizeof name;
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) != 0 ||
        name.sun_family != AF_UNIX ||
        std::string(name.sun_path, length - offsetof(sockaddr_un, sun_path)) != address ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 || listening) {
      continue;
    }
    ++server_ends;
    for (int option : {SO_SNDBUF, SO_RCVBUF}) {
      SCOPED_TRACE(option);
      int bytes = 0;
      socklen_t bytes_length = sizeof bytes;
      ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, option, &bytes, &bytes_length), 0);
      EXPECT_EQ(bytes, 2 * kSocketBufferBytes);  // the kernel doubles what it is given
    }
  }
  EXPECT_EQ(server_ends, 1);

  // Sockets of that size hold a pipe's worth of small frames (an event is about 150 bytes) before
  // a writer must wait, bookkeeping and all.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  const platform::UniqueFd writer(pair[0]), reader(pair[1]);
  for (int fd : pair) ASSERT_TRUE(platform::SetSocketBuffers(fd, kSocketBufferBytes, "t", "t").ok());
  const std::vector<std::uint8_t> frame(150, 7);
  std::size_t held = 0;
  while (::send(writer.get(), frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
    held += frame.size();
  }
  EXPECT_GE(held, static_cast<std::size_t>(kPipeBufferBytes));
}

TEST(PipeServerTest, NinthClientIsServedOnceASlotFrees) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  std::vector<TestClient> clients;
  for (int i = 0; i < 8; ++i) {
    auto client = channel->ConnectHandshaken();
    ASSERT_TRUE(client.ok()) << i;
    clients.push_back(std::move(client).value());
  }
  auto ninth = channel->Connect();  // waits in the listen backlog
  ASSERT_TRUE(ninth.ok());
  auto id = ninth->SendRequest(test::HelloRequest(channel->Hello()));
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(ninth->StaysQuiet(300ms));
  clients.front().Close();
  auto reply = ninth->AwaitResponse(id.value());
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->response().server_hello().accepted());
}

TEST(PipeServerTest, PeersOfAnotherUserAreRefusedWithoutAReplyAndLoggedUnderALimit) {
  if (const std::string why_not = test::WhyNotRootForOtherUsers(); !why_not.empty()) GTEST_SKIP() << why_not;
  const test::OtherAccount other = test::OtherUser().value();
  testing::LogCapture log;
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  const std::string name = ControlSocketName(channel->pipe_name);
  const std::vector<std::uint8_t> hello = FrameOf(test::HelloRequest(channel->Hello()), "h");
  constexpr int kAttempts = 12;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0 every connection closed without a byte, 1 received bytes, 2 could not drop
    // privileges, 3 could not connect.
    if (::setgroups(0, nullptr) != 0 || ::setgid(other.gid) != 0 || ::setuid(other.uid) != 0) ::_exit(2);
    for (int i = 0; i < kAttempts; ++i) {
      auto socket = platform::ConnectAbstract(name, "c", "c");
      if (socket.failed()) ::_exit(3);
      (void)platform::SendSome(socket->get(), hello);
      std::uint8_t byte = 0;
      const std::int64_t received = platform::ReceiveSome(socket->get(), std::span(&byte, 1));
      if (received > 0) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(channel->server->SessionCount(), 0u);
  EXPECT_TRUE(channel->ConnectHandshaken().ok());  // the engine's own user still gets in
  channel->server->Stop();  // writes the summary of the refusals held back
  // Another user decides how often this happens: only the first few are written one by one.
  const auto refused = ServerRecords(log, "peer_refused");
  ASSERT_EQ(refused.size(), static_cast<std::size_t>(kDefaultLogBurst));
  EXPECT_EQ(refused[0]["level"], "warn");
  EXPECT_EQ(refused[0]["message"], "Refused a client of another user");
  EXPECT_EQ(refused[0]["fields"]["uid"], other.uid);
  EXPECT_EQ(refused[0]["fields"]["pid"], child);
  const auto summary = ServerRecords(log, "peer_refused_summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["level"], "warn");
  EXPECT_EQ(summary[0]["message"], "Refused more clients of other users");
  EXPECT_EQ(summary[0]["fields"], (nlohmann::ordered_json{{"count", kAttempts - kDefaultLogBurst}}));
}

TEST(PipeServerTest, DrainWaitsForAFrameBeingWrittenAndStopDeliversIt) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  channel->server->Drain(1'500);  // no session: returns at once
  auto client = channel->ConnectHandshaken();
  ASSERT_TRUE(client.ok());
  // An event far larger than the socket buffers: the writer is still inside it when the queue is
  // already empty.
  AudioLevels levels;
  levels.tracks.resize(20'000);
  for (std::size_t i = 0; i < levels.tracks.size(); ++i) {
    levels.tracks[i] = {std::string(36, static_cast<char>('a' + i % 26)), -6.0F, -9.0F, false};
  }
  const pb::Envelope big = channel->dispatcher->MakeAudioLevelsEvent(levels, 1);
  ASSERT_GT(big.ByteSizeLong(), 4u * kPipeBufferBytes);
  channel->server->Broadcast(big);
  std::thread late_reader([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(client->WaitForClose(10s));
  });
  channel->server->Drain(10'000);
  channel->server->Stop();
  late_reader.join();
  ASSERT_EQ(client->history().size(), 2u);  // ServerHello, then the whole event
  EXPECT_EQ(client->history()[1].event().audio_levels().tracks_size(), 20'000);
}

TEST(PipeServerTest, ShutdownIsRequestedOnlyAfterTheClientReadItsReply) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  auto client = channel->ConnectHandshaken();
  ASSERT_TRUE(client.ok());
  auto id = client->SendRequest(
      test::ShutdownRequestFor(channel->instance_id(), pb::SHUTDOWN_REASON_QA_AUTOMATION));
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE(channel->shutdown->Wait(300));  // the reply waits unread in the socket
  auto reply = client->AwaitResponse(id.value());
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->response().shutdown().accepted());
  EXPECT_TRUE(channel->shutdown->Wait(5'000));
  EXPECT_EQ(channel->shutdown->Reason(), kShutdownReasonQaAutomation);
  // Requests are now refused, but the connection stays.
  auto refused = client->Call(test::PingRequest(1));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->error().code(), pb::ERROR_CODE_SHUTTING_DOWN);
  // The accept thread stops accepting: the name is released while the session lives on.
  std::uint32_t connect_error = 0;
  for (int i = 0; i < 500 && connect_error == 0; ++i) {
    auto late = channel->Connect();
    if (late.failed()) connect_error = late.error().win32;
    if (connect_error == 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(connect_error, static_cast<std::uint32_t>(ECONNREFUSED));
  auto still = client->Call(test::PingRequest(2));
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->error().code(), pb::ERROR_CODE_SHUTTING_DOWN);
}

TEST(PipeServerTest, ClientThatNeverReadsItsLastReplyDoesNotPinTheEngine) {
  // The writer waits for such a client to read the reply only for a bounded time: then the
  // session ends (its slot frees) and an accepted shutdown goes ahead.
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  {
    SCOPED_TRACE("reply that closes the session");
    auto client = channel->Connect();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client->SendRequest(test::PingRequest(1)).ok());  // before the handshake
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (channel->server->SessionCount() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);  // until the accept thread has registered the session
    }
    ASSERT_EQ(channel->server->SessionCount(), 1u);
    while (channel->server->SessionCount() > 0 && std::chrono::steady_clock::now() < deadline) {
      channel->BroadcastHeartbeat();  // reaps finished sessions
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(channel->server->SessionCount(), 0u);
  }
  {
    SCOPED_TRACE("reply to an accepted shutdown");
    auto client = channel->ConnectHandshaken();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client
                    ->SendRequest(test::ShutdownRequestFor(channel->instance_id(),
                                                           pb::SHUTDOWN_REASON_USER_REQUEST))
                    .ok());
    EXPECT_TRUE(channel->shutdown->Wait(10'000));
    EXPECT_EQ(channel->shutdown->Reason(), kShutdownReasonUserRequest);
  }
}

TEST(PipeServerTest, VanishedClientsNeverHurtTheEngine) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  for (int i = 0; i < 20; ++i) {
    auto client = channel->ConnectHandshaken();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client->SendRequest(test::PingRequest(i)).ok());
    client->Close();  // gone while its reply is on the way
    channel->BroadcastHeartbeat();
  }
  auto survivor = channel->ConnectHandshaken();
  ASSERT_TRUE(survivor.ok());
  EXPECT_TRUE(survivor->Call(test::PingRequest(1)).ok());
}

TEST(PipeServerTest, ReplyTooLargeToSendBecomesAnInternalError) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  testing::FakeSceneController scenes;
  scenes.export_document = std::string(kMaxFramePayloadBytes + 10, 'd');
  channel->dispatcher->SetSceneController(&scenes);
  auto client = channel->ConnectHandshaken();
  ASSERT_TRUE(client.ok());
  pb::Request request;
  request.mutable_export_scene_collection()->set_collection_id("c1");
  auto reply = client->Call(request);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->error().code(), pb::ERROR_CODE_INTERNAL);
  EXPECT_EQ(reply->error().message(), "The reply could not be encoded");
  EXPECT_EQ(reply->kind_case(), pb::Response::KIND_NOT_SET);
  auto pong = client->Call(test::PingRequest(4));  // the connection is kept
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->ping().nonce(), 4u);
  channel->server->Stop();  // before the fake goes away
}

TEST(PipeServerTest, ControllersAttachedWhileReadersRunAreSeenWhole) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  auto client = channel->ConnectHandshaken();
  ASSERT_TRUE(client.ok());
  testing::FakeSceneController scenes;
  scenes.scene.scene_revision = 4242;
  // Attached once the first reply (without a controller) is in, while the calls go on.
  std::promise<void> first_reply;
  std::thread attacher([&, answered = first_reply.get_future()] {
    answered.wait();
    channel->dispatcher->SetSceneController(&scenes);
  });
  pb::Request get_scene;
  get_scene.mutable_get_scene();
  bool seen_absent = false;
  bool seen_attached = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!seen_attached && std::chrono::steady_clock::now() < deadline) {
    auto reply = client->Call(get_scene);
    if (!reply.ok()) {
      ADD_FAILURE() << reply.error().code;
      break;
    }
    if (reply->error().code() == pb::ERROR_CODE_OK) {
      EXPECT_EQ(reply->get_scene().scene().scene_revision(), 4242u);
      seen_attached = true;
    } else {
      EXPECT_EQ(reply->error().message(), "This engine has no capture subsystem");
      if (!seen_absent) first_reply.set_value();
      seen_absent = true;
    }
  }
  if (!seen_absent) first_reply.set_value();
  attacher.join();
  EXPECT_TRUE(seen_absent);
  EXPECT_TRUE(seen_attached);
  channel->server->Stop();
}

TEST(PipeServerLogTest, SessionIdentifiersCountFromOneAcrossRestarts) {
  testing::LogCapture log;
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(channel->ConnectHandshaken().ok());
  channel->server->Stop();
  PipeServerOptions again;
  again.pipe_name = Utf8ToWide(channel->pipe_name);
  ASSERT_TRUE(channel->server->Start(again).ok());
  ASSERT_TRUE(channel->ConnectHandshaken().ok());
  channel->server->Stop();
  std::vector<std::uint64_t> ids;
  for (const auto& record : ServerRecords(log, "session_opened")) {
    ids.push_back(record["fields"]["session_id"].get<std::uint64_t>());
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(ServerRecords(log, "pipe_server_started").size(), 2u);
  EXPECT_EQ(ServerRecords(log, "pipe_server_stopped").size(), 2u);
}

TEST(PipeServerLogTest, VanishedClientsLeaveNoFailureRecords) {
  testing::LogCapture log;
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  for (int i = 0; i < 10; ++i) {
    auto client = channel->ConnectHandshaken();
    ASSERT_TRUE(client.ok());
    for (int j = 0; j < 50; ++j) channel->BroadcastHeartbeat();
    ASSERT_TRUE(client->SendRequest(test::PingRequest(i)).ok());
    client->Close();
  }
  channel->server->Stop();
  EXPECT_TRUE(ServerRecords(log, "read_failed").empty());
  EXPECT_TRUE(ServerRecords(log, "write_failed").empty());
}

TEST(PipeServerLogTest, DrainLogsOnlyWhenItGivesUp) {
  testing::LogCapture log;
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  channel->server->Drain(1'500);
  EXPECT_TRUE(ServerRecords(log, "drain_timeout").empty());
  channel->server->Drain(0);
  EXPECT_EQ(ServerRecords(log, "drain_timeout").size(), 1u);
}

// Whether this process's accept thread sleeps, which it does only in its poll while a slot is free.
bool AcceptThreadWaits() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "ipc-accept") continue;
    return test::TaskState(task.path() / "stat") == 'S';
  }
  return false;
}

TEST(PipeServerLogTest, AFailedWaitForClientsIsLogged) {
  testing::LogCapture log;
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = ControlSocketName(channel->pipe_name);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Opened now: under the limit below not even the log can be opened for reading. Read with
  // plain reads: the sanitizer checks a stream's virtual calls through a pipe it cannot open then.
  const int written = ::open(log.file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(written, 0);
  const auto logged_failure = [&] {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::pread(written, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text.find("\"accept_poll\"") != std::string::npos;
  };
  // The limit must find the accept thread inside its poll: one that met it on the way there would
  // end before the connection below, which would then be refused.
  ASSERT_TRUE(test::Eventually(AcceptThreadWaits, 20s));
  // With no descriptor left, the accept fails, and the next poll of the accept thread's three
  // descriptors exceeds the limit (EINVAL).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
  const bool failed_in_time = connected == 0 && test::Eventually(logged_failure, 60s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ::close(fd);
  ::close(written);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(failed_in_time);
  channel->server->Stop();
  const auto failed = ServerRecords(log, "accept_poll");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["fields"]["error_code"], "ipc.connect_pipe");
  EXPECT_EQ(failed[0]["fields"]["win32"], EINVAL);
}

}  // namespace
}  // namespace quarnelo::ipc
