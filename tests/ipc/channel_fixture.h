// A control channel of the real kind on a real socket, for the channel's own tests: shutdown
// signal, lifecycle, dispatcher and pipe server wired as the engine wires them, under a pipe name
// unique to the test, plus the token and workspace a client needs for the handshake.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/lifecycle.h"
#include "core/shutdown_signal.h"
#include "core/text.h"
#include "ipc/dispatcher.h"
#include "ipc/envelope.h"
#include "ipc/events.h"
#include "ipc/pipe_name.h"
#include "ipc/pipe_server.h"
#include "support/test_client.h"

namespace quarnelo::test {

class LocalChannel {
 public:
  // Builds and starts the channel; fails the calling test on any error.
  static std::unique_ptr<LocalChannel> Start(ipc::PipeServerOptions options = {}) {
    auto channel = std::unique_ptr<LocalChannel>(new LocalChannel());
    auto signal = ShutdownSignal::Create();
    EXPECT_TRUE(signal.ok());
    if (signal.failed()) return nullptr;
    channel->shutdown = std::move(signal).value();
    const std::string instance_id = NewUuid().value();
    channel->lifecycle = std::make_unique<EngineLifecycle>(
        "0.1.0", 1, 19, instance_id, channel->workspace_id, CurrentProcessIdentity().value());
    channel->dispatcher = std::make_unique<ipc::ControlDispatcher>(
        channel->lifecycle.get(), channel->shutdown.get(), channel->token, channel->workspace_id,
        ipc::kProtocolMajor, ipc::kProtocolMinor);
    channel->server =
        std::make_unique<ipc::PipeServer>(channel->dispatcher.get(), channel->shutdown.get());
    if (options.pipe_name.empty()) {
      options.pipe_name = ipc::BuildControlPipeName(channel->workspace_id, instance_id);
    }
    channel->pipe_name = WideToUtf8(options.pipe_name);
    Status started = channel->server->Start(std::move(options));
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
    if (started.failed()) return nullptr;
    return channel;
  }

  ~LocalChannel() {
    if (server) server->Stop();
  }

  HelloOptions Hello() const {
    HelloOptions hello;
    hello.workspace_id = workspace_id;
    hello.session_token = token;
    return hello;
  }

  Result<TestClient> Connect() const { return TestClient::Connect(pipe_name); }

  // A client that completed the handshake; fails the calling test otherwise.
  Result<TestClient> ConnectHandshaken() const {
    auto client = Connect();
    if (client.failed()) return client;
    auto reply = client->Handshake(Hello());
    if (reply.failed()) return std::move(reply).error();
    if (!reply->server_hello().accepted()) return Error("test.handshake", "Handshake refused");
    return client;
  }

  // Broadcasts a heartbeat with the next sequence number and returns that number.
  std::uint64_t BroadcastHeartbeat() {
    const std::uint64_t sequence = ipc::TakeEventSequence(events);
    server->Broadcast(dispatcher->MakeHeartbeatEvent(sequence));
    return sequence;
  }

  std::string instance_id() const { return lifecycle->Snapshot().engine_instance_id; }

  std::unique_ptr<ShutdownSignal> shutdown;
  std::unique_ptr<EngineLifecycle> lifecycle;
  std::unique_ptr<ipc::ControlDispatcher> dispatcher;
  std::unique_ptr<ipc::PipeServer> server;
  ipc::EventSequence events{0};
  std::string workspace_id = "0123456789abcdef0123456789abcdef";
  std::vector<std::uint8_t> token = std::vector<std::uint8_t>(32, 0x5a);
  std::string pipe_name;

 private:
  LocalChannel() { token[31] = 0x17; }
};

}  // namespace quarnelo::test
