// Clients that misbehave on purpose, together with well-behaved ones: silent upgraded clients,
// a slow upgrade, a connection flood and pipelined requests. Requests are GetVersion only, which
// touches no controller, so the test can run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log_rate_limit.h"
#include "remote/remote_control.h"
#include "remote/remote_test_support.h"

namespace quarnelo::remote {
namespace {

using testing::Hello;
using testing::Identify;
using testing::Json;
using testing::LogCapture;
using testing::RawClient;
using testing::RequestMessage;
using testing::TextFrame;
using testing::WaitUntil;

constexpr char kPassword[] = "resilience password";

// Eight clients that read their Hello and never identify, in the order of their connection.
void ConnectSilently(std::uint16_t port, std::vector<std::unique_ptr<RawClient>>& silent) {
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(Hello(*silent.back()).is_object()) << i;
  }
}

TEST(RemoteResilienceTest, SilentClientsLoseTheirSlotsAtTheIdentifyDeadline) {
  LogCapture logs;
  // The deadline leaves room for eight connects under ThreadSanitizer on a busy machine.
  RemoteControl control(RemoteControlTimings{5000, 3000});
  ASSERT_TRUE(control.Apply({true, 0, false, kPassword}).ok());
  std::vector<std::unique_ptr<RawClient>> silent;
  ASSERT_NO_FATAL_FAILURE(ConnectSilently(control.Port(), silent));
  ASSERT_EQ(control.ConnectedClients(), 8u);
  for (auto& client : silent) {
    auto frame = client->ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->close_code(), 4009);
    EXPECT_EQ(frame->close_reason(), "identify first");
  }
  ASSERT_TRUE(WaitUntil([&] { return control.ConnectedClients() == 0; }));
  RawClient ninth(control.Port());
  ASSERT_TRUE(Identify(ninth, kPassword));
  ASSERT_TRUE(ninth.SendJson(RequestMessage("GetVersion")));
  EXPECT_EQ(ninth.ReadJson()["d"]["requestStatus"]["code"], 100);
}

// Eight clients that never identify, reopened as soon as they are closed, used to lock the real
// controller out. Now each client that connects makes the oldest silent one leave; a client
// that has identified keeps its slot.
TEST(RemoteResilienceTest, SilentClientsMakeWayForClientsThatIdentify) {
  LogCapture logs;
  RemoteControl control(RemoteControlTimings{5000, 60000});
  ASSERT_TRUE(control.Apply({true, 0, false, kPassword}).ok());
  std::vector<std::unique_ptr<RawClient>> silent;
  ASSERT_NO_FATAL_FAILURE(ConnectSilently(control.Port(), silent));
  std::vector<std::unique_ptr<RawClient>> controllers;
  for (std::size_t i = 0; i < silent.size(); ++i) {
    SCOPED_TRACE(i);
    controllers.push_back(std::make_unique<RawClient>(control.Port()));
    ASSERT_TRUE(Identify(*controllers.back(), kPassword));
    EXPECT_TRUE(silent[i]->WaitForEnd()) << "the oldest silent client made room";
  }
  ASSERT_TRUE(WaitUntil([&] { return control.ConnectedClients() == 8; }));
  RawClient ninth(control.Port());
  ASSERT_TRUE(ninth.Send(testing::UpgradeRequest()));
  EXPECT_TRUE(ninth.WaitForEnd());
  EXPECT_EQ(ninth.pending(), "") << "refused: identified clients are never evicted";
  for (auto& client : controllers) {
    ASSERT_TRUE(client->SendJson(RequestMessage("GetVersion")));
    EXPECT_EQ(client->ReadJson()["d"]["requestStatus"]["code"], 100);
  }
  EXPECT_EQ(logs.Events("connection_evicted").size(), kDefaultLogBurst);
  control.Stop();
  const auto summary = logs.Events("connection_evicted_summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["fields"]["count"], silent.size() - kDefaultLogBurst);
}

TEST(RemoteResilienceTest, IdentifiedClientsAreAnsweredThroughASlowUpgradeAndAFlood) {
  LogCapture logs;
  RemoteControl control(RemoteControlTimings{1000, 10000});
  ASSERT_TRUE(control.Apply({true, 0, false, kPassword}).ok());
  const std::uint16_t port = control.Port();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 7; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(Identify(*clients.back(), kPassword)) << i;
  }
  RawClient slow(port);
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));

  // The flood: bounded connects that send a request head and leave, on their own thread (joined
  // also when an assertion ends the test early).
  std::jthread flood([port] {
    for (int i = 0; i < 20; ++i) {
      RawClient client(port);
      if (client.connected()) client.Send(testing::UpgradeRequest());
    }
  });
  // The eighth slot: one client pipelining many requests in one write. While the flood runs, each
  // of its upgrades may end an attempt that has not identified yet (the newest connection wins the
  // last slot); once it is over, the slot is taken.
  std::unique_ptr<RawClient> pipelining;
  ASSERT_TRUE(WaitUntil(
      [&] {
        pipelining = std::make_unique<RawClient>(port);
        return Identify(*pipelining, kPassword);
      },
      30000))
      << "a free slot is taken";
  std::string burst;
  for (int i = 0; i < 200; ++i) {
    burst += TextFrame(RequestMessage("GetVersion", std::string(1, 'p').append(std::to_string(i))).dump());
  }
  ASSERT_TRUE(pipelining->Send(burst));
  for (int i = 0; i < 200; ++i) {
    const Json reply = pipelining->ReadJson();
    ASSERT_EQ(reply["d"]["requestId"], "p" + std::to_string(i));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[i]->SendJson(RequestMessage("GetVersion", "c")));
    const Json reply = clients[i]->ReadJson();
    EXPECT_EQ(reply["d"]["requestStatus"]["code"], 100);
    EXPECT_EQ(reply["d"]["responseData"]["availableRequests"].size(), 28u);
  }
  flood.join();
  EXPECT_TRUE(slow.WaitForEnd(5000)) << "the slow upgrade meets its deadline";
  // Every slot is held by an identified client now: a newcomer is refused, none is evicted.
  RawClient late(port);
  ASSERT_TRUE(late.Send(testing::UpgradeRequest()));
  EXPECT_TRUE(late.WaitForEnd());
  EXPECT_EQ(late.pending(), "");
  EXPECT_FALSE(logs.Events("connection_refused").empty());
  control.Stop();
  EXPECT_EQ(control.ConnectedClients(), 0u);
}

TEST(RemoteResilienceTest, ConcurrentApplyAndStopDoNotCorruptTheService) {
  LogCapture logs;
  RemoteControl control;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&control, t] {
      for (int i = 0; i < 10; ++i) {
        if ((i + t) % 3 == 0) {
          control.Stop();
        } else {
          (void)control.Apply({(i % 2) == 0, 0, false, kPassword});
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(control.Apply({true, 0, false, kPassword}).ok());
  RawClient client(control.Port());
  EXPECT_TRUE(Identify(client, kPassword));
}

}  // namespace
}  // namespace quarnelo::remote
