#include "quarnelo-shell/shell_client.h"

#include "core/crypto.h"
#include "core/paths.h"
#include "core/workspace.h"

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

// The hello for `descriptor`'s engine; takes the token, and wipes its copy once in the request.
control::Request Hello(const RuntimeDescriptor& descriptor, Bytes token) {
  client::HelloOptions options;
  options.workspace_id = descriptor.workspace_id;
  options.session_token = std::move(token);
  options.client_app_version = "quarnelo-shell 0.1.0";
  options.client_instance_id = "quarnelo-shell";
  control::Request request = client::HelloRequest(options);
  SecureWipe(options.session_token.data(), options.session_token.size());
  return request;
}

}  // namespace

Result<ShellClient> ShellClient::ConnectToWorkspace(const std::filesystem::path& workspace) {
  QUARNELO_ASSIGN_OR_RETURN(RuntimeDescriptor descriptor, FindDescriptor(workspace));
  QUARNELO_ASSIGN_OR_RETURN(
      Bytes token, DpapiUnprotect(descriptor.session_token, AsBytes(RuntimeDescriptorEntropy())));
  auto connection = client::ControlClient::Connect(descriptor.pipe_name, "shell");
  if (connection.failed()) {
    SecureWipe(token.data(), token.size());
    return std::move(connection).error();
  }
  ShellClient shell(std::move(connection).value(), std::move(descriptor));
  control::Request hello = Hello(shell.descriptor_, std::move(token));
  Result<std::string> sent = shell.Send(hello);
  hello.mutable_client_hello()->mutable_session_token()->assign(32, '\0');
  if (sent.failed()) return std::move(sent).error();
  shell.hello_id_ = std::move(sent).value();
  return shell;
}

Result<std::string> ShellClient::Send(const control::Request& request) {
  return connection_.SendRequest(request);
}

Result<control::Envelope> ShellClient::Receive(std::chrono::milliseconds wait) {
  return connection_.Receive(std::chrono::steady_clock::now() + wait);
}

}  // namespace quarnelo::shell
