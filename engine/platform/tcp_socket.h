// IPv4 TCP sockets: the transport of the remote-control channel.
//
// Every socket made here is close-on-exec. Listeners set SO_REUSEADDR, so a port whose previous
// connections linger in TIME_WAIT can be listened on again at once; a port another socket is
// listening on is still refused (EADDRINUSE). Sends go through `SendSome` (platform/unix_socket.h),
// which uses MSG_NOSIGNAL.
//
// Thread-safety: stateless wrappers; a descriptor may be used by several threads as far as the
// underlying calls allow (one thread receiving while another sends or shuts the socket down).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace quarnelo::platform {

// A blocking IPv4 stream socket. Failure: Error(code, message, errno).
[[nodiscard]] Result<UniqueFd> CreateTcp4Socket(std::string_view code, std::string_view message);

// Sets SO_REUSEADDR and binds `fd` to `port` on 127.0.0.1 (`any_address` false) or on every local
// address (true); port 0 lets the system choose. Failure: Error(code, message, errno), the socket
// unbound.
[[nodiscard]] Status BindTcp4(int fd, std::uint16_t port, bool any_address, std::string_view code,
                              std::string_view message);

// listen(2). Failure: Error(code, message, errno).
[[nodiscard]] Status ListenOn(int fd, int backlog, std::string_view code, std::string_view message);

// The local port `fd` is bound to; nullopt when it cannot be read.
[[nodiscard]] std::optional<std::uint16_t> LocalPort(int fd);

// accept4 with SOCK_CLOEXEC (the accepted socket blocks); EINTR is not retried here, so the
// caller sees every errno and decides. Failure: Error(code, message, errno).
[[nodiscard]] Result<UniqueFd> AcceptTcp(int listener, std::string_view code,
                                         std::string_view message);

// A blocking socket connected to 127.0.0.1:`port` (clients in tests and benchmarks). Failure:
// Error(code, message, errno), ECONNREFUSED when nobody listens.
[[nodiscard]] Result<UniqueFd> ConnectTcp4Loopback(std::uint16_t port, std::string_view code,
                                                   std::string_view message);

}  // namespace quarnelo::platform
