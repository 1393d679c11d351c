/*
 * Checks when heartbeats are sent and how the publisher's worker starts and ends. A pure deadline
 * function is tested with plain numbers; the other tests run a real publisher over a local
 * channel, whose server, dispatcher, shutdown signal and event counter it shares. Beats are
 * observed through a connected client, through the publisher's own count or through the log.
 * Timing checks leave wide margins so that a slow machine does not fail them.
 */
#include "ipc/heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ipc/channel_fixture.h"
#include "ipc/handler_test_support.h"

namespace quarnelo::ipc {
namespace {

namespace pb = control::v1;
using namespace std::chrono_literals;
using test::LocalChannel;

TEST(HeartbeatTest, NextDeadlineKeepsTheGridAndNeverCatchesUp) {
  struct Case {
    std::string_view name;
    std::int64_t deadline, now;
    std::uint32_t interval;
    std::int64_t next;
  };
  // The next beat is due at deadline + interval as long as that point has not passed, otherwise at
  // now + interval. At 1050 the grid point 1050 still holds; at 1051 it is missed, so the result
  // is 1051 + 50 = 1101. At 5000 the missed points are dropped and a single beat follows at 5050.
  const Case cases[] = {
      {"on time", 1000, 1000, 50, 1050},
      {"a little late stays on the grid", 1000, 1040, 50, 1050},
      {"late up to the next point", 1000, 1050, 50, 1050},
      {"a stall starts a new grid from now", 1000, 1051, 50, 1101},
      {"a long stall sends one beat, not a burst", 1000, 5000, 50, 5050},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(NextHeartbeatDeadline(c.deadline, c.now, c.interval), c.next);
  }
}

TEST(HeartbeatTest, IntervalZeroBeatsEverySecond) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  auto client = channel->ConnectHandshaken();
  ASSERT_TRUE(client.ok());
  HeartbeatPublisher publisher(channel->server.get(), channel->dispatcher.get(),
                               channel->shutdown.get(), &channel->events, 0);
  ASSERT_TRUE(publisher.Start().ok());
  std::vector<std::int64_t> stamps;
  while (stamps.size() < 3) {
    auto beat = client->AwaitEvent(pb::Event::kHeartbeat, 30s);
    ASSERT_TRUE(beat.ok());
    stamps.push_back(beat->event().heartbeat().timestamp_unix_ms());
  }
  publisher.Stop();
  // Neither a spinning publisher (0 ms) nor one that never beats: the default second. Beats keep
  // to a grid, so a late one may be followed closely by the next; two intervals apart they are
  // a second apart at least whatever the lateness.
  EXPECT_GE(stamps[2] - stamps[0], 950);
  // Two default intervals take about 2,000 ms; the rest is slack for a loaded machine.
  EXPECT_LT(stamps[2] - stamps[0], 3'500);
}

TEST(HeartbeatTest, BeatsShareTheEventSequenceFromOne) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  auto client = channel->ConnectHandshaken();
  ASSERT_TRUE(client.ok());
  // The engine's first event, then heartbeats on the same counter.
  channel->server->Broadcast(channel->dispatcher->MakeEngineStartedEvent(TakeEventSequence(channel->events)));
  HeartbeatPublisher publisher(channel->server.get(), channel->dispatcher.get(),
                               channel->shutdown.get(), &channel->events, 20);
  ASSERT_TRUE(publisher.Start().ok());
  std::vector<std::uint64_t> sequences;
  // The engine event was broadcast before the publisher started, so it is the first message to
  // arrive and must carry number 1.
  auto started = client->Receive();
  ASSERT_TRUE(started.ok());
  sequences.push_back(started->event().engine_started().event_sequence());
  for (int i = 0; i < 5; ++i) {
    auto beat = client->AwaitEvent(pb::Event::kHeartbeat);
    ASSERT_TRUE(beat.ok());
    EXPECT_EQ(beat->event().heartbeat().engine_instance_id(), channel->instance_id());
    sequences.push_back(beat->event().heartbeat().event_sequence());
  }
  publisher.Stop();
  // One engine event and five beats give 1 to 6 without gap or repeat, which holds only if the
  // publisher draws from the channel's counter instead of its own.
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
}

TEST(HeartbeatTest, CadenceNeverExceedsTheGrid) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  HeartbeatPublisher publisher(channel->server.get(), channel->dispatcher.get(),
                               channel->shutdown.get(), &channel->events, 50);
  // Taken before Start, and the end is read after Stop, so the measured span covers the worker's
  // whole life and the upper bound below cannot be too tight.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(publisher.Start().ok());
  const auto deadline = begin + 30s;
  while (publisher.beats() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  publisher.Stop();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  EXPECT_GE(publisher.beats(), 3u);
  // The division rounds down: 170 ms allow at most 3 beats. This also requires the first beat to
  // come one interval after Start, not at once.
  EXPECT_LE(publisher.beats(), static_cast<std::uint64_t>(elapsed.count() / 50));
  EXPECT_EQ(channel->events.load(), publisher.beats());  // every beat took one number
}

TEST(HeartbeatTest, StopWakesTheWorkerWithoutWaitingOutTheInterval) {
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  HeartbeatPublisher publisher(channel->server.get(), channel->dispatcher.get(),
                               channel->shutdown.get(), &channel->events, 600'000);
  publisher.Stop();  // before Start: nothing
  ASSERT_TRUE(publisher.Start().ok());
  ASSERT_TRUE(publisher.Start().ok());  // second Start: nothing
  const auto begin = std::chrono::steady_clock::now();
  publisher.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);  // far below the ten-minute interval
  // Stop must not send a final beat, and the first one was not due for ten minutes.
  EXPECT_EQ(publisher.beats(), 0u);
  publisher.Stop();
}

// A shutdown request ends the worker by itself (before any Stop) without another beat. The
// request comes right after the first beat, while the worker waits three seconds for the next.
TEST(HeartbeatTest, ShutdownEndsTheWorkerWithoutAnotherBeat) {
  // Created before the channel and the publisher, so that the worker's record cannot be written
  // before the capture listens.
  testing::LogCapture log;
  auto channel = LocalChannel::Start();
  ASSERT_TRUE(channel);
  auto client = channel->ConnectHandshaken();
  ASSERT_TRUE(client.ok());
  HeartbeatPublisher publisher(channel->server.get(), channel->dispatcher.get(),
                               channel->shutdown.get(), &channel->events, 3'000);
  ASSERT_TRUE(publisher.Start().ok());
  ASSERT_TRUE(client->AwaitEvent(pb::Event::kHeartbeat, 30s).ok());
  // Read during the three-second wait, so the count is settled; a later difference means that the
  // request itself caused a beat.
  const std::uint64_t beats = publisher.beats();
  channel->shutdown->Request(kShutdownReasonUserRequest);
  std::vector<nlohmann::ordered_json> stopped;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The stop record is the sign that the worker has ended. Stop is not called until it appears,
  // otherwise the test could not tell which of the two ended the worker.
  while (stopped.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto& record : log.Records()) {
      if (record.value("component", "") == "ipc.heartbeat") stopped.push_back(record);
    }
    if (stopped.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(stopped.size(), 1u) << "the worker did not end on the request";
  EXPECT_EQ(publisher.beats(), beats);
  publisher.Stop();  // the worker has ended: nothing more is logged
  EXPECT_EQ(stopped[0]["event"], "heartbeat_stopped");
  EXPECT_EQ(stopped[0]["level"], "debug");
  EXPECT_EQ(stopped[0]["message"], "The heartbeat publisher stopped");
  EXPECT_EQ(stopped[0]["fields"], (nlohmann::ordered_json{{"beats", beats}}));
  // Counted afresh after Stop, since `stopped` was filled earlier and would miss a second record.
  std::size_t records = 0;
  for (auto& record : log.Records()) records += record.value("component", "") == "ipc.heartbeat";
  EXPECT_EQ(records, 1u);
}

}  // namespace
}  // namespace quarnelo::ipc
