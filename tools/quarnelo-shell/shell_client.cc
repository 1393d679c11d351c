#include "quarnelo-shell/shell_client.h"

#include <poll.h>

#include <cerrno>

#include "core/crypto.h"
#include "core/paths.h"
#include "core/workspace.h"
#include "ipc/envelope.h"
#include "ipc/pipe_name.h"
#include "platform/posix.h"
#include "platform/unix_socket.h"

namespace quarnelo::shell {
namespace {

namespace control = quarnelo::control::v1;

Result<RuntimeDescriptor> FindDescriptor(const std::filesystem::path& workspace) {
  Result<AppPaths> paths = CreateAppDirectories("ZorviQuarnelo");
  if (paths.failed()) return std::move(paths).error();
  Result<ResolvedWorkspace> resolved = ResolveWorkspace(workspace);
  if (resolved.failed()) return std::move(resolved).error();
  return ReadRuntimeDescriptor(RuntimeDescriptorPath(*paths, resolved->workspace_id).string());
}

control::Request Hello(const RuntimeDescriptor& descriptor, const Bytes& token) {
  control::Request request;
  control::ClientHello* hello = request.mutable_client_hello();
  hello->set_client_app_version("quarnelo-shell 0.1.0");
  hello->set_protocol_major(1);
  hello->set_min_protocol_minor(0);
  hello->set_max_protocol_minor(19);
  hello->set_workspace_id(descriptor.workspace_id);
  hello->set_session_token(std::string(token.begin(), token.end()));
  hello->set_client_instance_id("quarnelo-shell");
  return request;
}

}  // namespace

Result<ShellClient> ShellClient::ConnectToWorkspace(const std::filesystem::path& workspace) {
  QUARNELO_ASSIGN_OR_RETURN(RuntimeDescriptor descriptor, FindDescriptor(workspace));
  QUARNELO_ASSIGN_OR_RETURN(
      Bytes token, DpapiUnprotect(descriptor.session_token, AsBytes(RuntimeDescriptorEntropy())));
  auto socket = platform::ConnectAbstract(ipc::ControlSocketName(descriptor.pipe_name),
                                          "shell.connect", "Could not connect to the control pipe");
  if (socket.failed()) {
    SecureWipe(token.data(), token.size());
    return std::move(socket).error();
  }
  ShellClient client(std::move(socket).value(), std::move(descriptor));
  control::Request hello = Hello(client.descriptor_, token);
  SecureWipe(token.data(), token.size());
  Status sent = client.Send(hello);
  hello.mutable_client_hello()->mutable_session_token()->assign(32, '\0');
  if (sent.failed()) return std::move(sent).error();
  return client;
}

Status ShellClient::Send(const control::Request& request) {
  control::Envelope envelope = ipc::MakeEnvelope();
  *envelope.mutable_request() = request;
  QUARNELO_ASSIGN_OR_RETURN(std::vector<std::uint8_t> frame, ipc::EncodeFrame(envelope));
  std::span<const std::uint8_t> rest(frame);
  while (!rest.empty()) {
    const std::int64_t sent = platform::SendSome(socket_.get(), rest);
    if (sent <= 0) return LastWin32Error("shell.send", "Could not send to the engine");
    rest = rest.subspan(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<control::Envelope> ShellClient::Receive(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::uint8_t buffer[16384];
  for (;;) {
    control::Envelope envelope;
    const ipc::FrameDecodeResult decoded = decoder_.Next(envelope);
    if (decoded.status == ipc::FrameDecodeStatus::kOk) return envelope;
    if (decoded.status != ipc::FrameDecodeStatus::kNeedMoreData) {
      return Error("shell.bad_frame", "The engine sent an invalid frame");
    }
    if (closed_) return Error("shell.closed", "The engine closed the connection");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{socket_.get(), POLLIN, 0};
    const int ready = platform::RetryEintr(
        [&] { return ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0); });
    if (ready == 0) return Error("shell.timeout", "Nothing arrived in time");
    if (ready < 0) return LastWin32Error("shell.receive", "Could not wait for the engine");
    const std::int64_t received = platform::ReceiveSome(socket_.get(), buffer);
    if (received > 0) {
      decoder_.Append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(received)));
    } else if (received == 0 || platform::IsPeerGone(errno)) {
      closed_ = true;
    } else {
      return LastWin32Error("shell.receive", "Could not read from the engine");
    }
  }
}

}  // namespace quarnelo::shell
