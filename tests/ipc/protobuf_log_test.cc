// The protocol buffer library's own complaints about what a client sent go to the engine's log,
// under a rate limit whose held-back count is summarised at the latest when the server stops, and
// never to standard error. Its own program: the limit is process-wide.
#include "ipc/protobuf_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/channel_fixture.h"
#include "ipc/handler_test_support.h"

namespace quarnelo::ipc {
namespace {

namespace pb = control::v1;
using test::LocalChannel;

TEST(ProtobufLogTest, InvalidTextOfClientsIsLoggedUnderALimitAndNeverOnStandardError) {
  testing::LogCapture log;
  auto channel = LocalChannel::Start();  // routes the library's messages
  ASSERT_TRUE(channel);
  // An envelope whose message_id is one invalid byte.
  const std::vector<std::uint8_t> frame = {3, 0, 0, 0, 0x0A, 0x01, 0xFF};
  constexpr int kClients = 12;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    auto client = channel->Connect();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client->SendBytes(frame).ok());
    auto reply = client->Receive();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->response().error().code(), pb::ERROR_CODE_MALFORMED_FRAME);
    EXPECT_TRUE(client->WaitForClose());
  }
  const std::string standard_error = ::testing::internal::GetCapturedStderr();
  channel->server->Stop();
  EXPECT_EQ(standard_error, "");
  std::vector<nlohmann::ordered_json> routed;
  for (auto& record : log.Records()) {
    if (record.value("component", "") == "ipc.protobuf") routed.push_back(record);
  }
  // The lines held back are counted in one summary when the server stops.
  ASSERT_EQ(routed.size(), static_cast<std::size_t>(kDefaultLogBurst) + 1);
  const nlohmann::ordered_json summary = routed.back();
  routed.pop_back();
  EXPECT_EQ(summary["event"], "protobuf_message_summary");
  EXPECT_EQ(summary["level"], "warn");
  EXPECT_EQ(summary["fields"]["count"], kClients - static_cast<int>(kDefaultLogBurst));
  for (const auto& record : routed) {
    EXPECT_EQ(record["event"], "protobuf_message");
    EXPECT_EQ(record["level"], "error");
    EXPECT_EQ(record["message"], "The protocol buffer library reported a problem");
    EXPECT_NE(record["fields"]["text"].get<std::string>().find("invalid UTF-8"), std::string::npos)
        << record.dump();
  }
}

}  // namespace
}  // namespace quarnelo::ipc
