// Clients that misbehave on purpose, together with well-behaved ones: silent upgraded clients,
// a slow upgrade, a connection flood and pipelined requests. Requests are GetVersion only, which
// touches no controller, so the test can run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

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

TEST(RemoteResilienceTest, SilentClientsLoseTheirSlotsAtTheIdentifyDeadline) {
  LogCapture logs;
  // The deadline leaves room for eight connects under ThreadSanitizer on a busy machine.
  RemoteControl control(RemoteControlTimings{5000, 3000});
  ASSERT_TRUE(control.Apply({true, 0, false, kPassword}).ok());
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<RawClient>(control.Port()));
    ASSERT_TRUE(Hello(*silent.back()).is_object()) << i;
  }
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

  // The flood: bounded connects that send a request head and leave, on their own thread.
  std::thread flood([port] {
    for (int i = 0; i < 20; ++i) {
      RawClient client(port);
      if (client.connected()) client.Send(testing::UpgradeRequest());
    }
  });
  // The eighth slot: one client pipelining many requests in one write.
  auto pipelining = std::make_unique<RawClient>(port);
  bool eighth = false;
  for (int attempt = 0; attempt < 50 && !eighth; ++attempt) {
    pipelining = std::make_unique<RawClient>(port);
    eighth = Identify(*pipelining, kPassword);
  }
  ASSERT_TRUE(eighth) << "a free slot is taken even while the flood runs";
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
