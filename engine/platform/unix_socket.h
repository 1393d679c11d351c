// Local stream sockets in the abstract namespace: the transport of the control channel. A name
// lives in the kernel only while a socket is bound to it (no file is left behind), and it is
// visible only inside the network namespace, so remote clients cannot reach it.
//
// Every socket made here is close-on-exec; server-side sockets are non-blocking. Sends use
// MSG_NOSIGNAL, so a vanished peer gives EPIPE instead of SIGPIPE.
//
// Thread-safety: stateless wrappers; a descriptor may be used by several threads as far as the
// underlying calls allow (one thread receiving while another sends).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace quarnelo::platform {

// The longest abstract name a socket address holds (sun_path without its leading NUL).
inline constexpr std::size_t kMaxAbstractSocketName = 107;

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Binds a non-blocking listening socket to the abstract `name` with send and receive buffers of
// `buffer_bytes`, and listens with `backlog`. Success: the listener. Failure: Error(code,
// message, errno): EADDRINUSE when anybody holds the name, ENAMETOOLONG for a name longer than
// kMaxAbstractSocketName; nothing stays bound.
[[nodiscard]] Result<UniqueFd> ListenAbstract(std::string_view name, int backlog, int buffer_bytes,
                                              std::string_view code, std::string_view message);

// accept4 with SOCK_NONBLOCK | SOCK_CLOEXEC; EINTR retried. Failure: Error with errno (EAGAIN
// when nobody is waiting).
[[nodiscard]] Result<UniqueFd> AcceptConnection(int listener, std::string_view code,
                                                std::string_view message);

// A blocking client socket connected to the abstract `name`. Failure: errno (ECONNREFUSED when
// nobody listens).
[[nodiscard]] Result<UniqueFd> ConnectAbstract(std::string_view name, std::string_view code,
                                               std::string_view message);

// SO_PEERCRED of a connected socket: the peer's credentials at connect time.
[[nodiscard]] Result<PeerCredentials> GetPeerCredentials(int fd, std::string_view code,
                                                         std::string_view message);

// Sets SO_SNDBUF and SO_RCVBUF (the kernel may round them). Failure: errno.
[[nodiscard]] Status SetSocketBuffers(int fd, int bytes, std::string_view code,
                                      std::string_view message);

// One recv (EINTR retried). Returns bytes received, 0 at end of stream, or -1 with errno set.
[[nodiscard]] std::int64_t ReceiveSome(int fd, std::span<std::uint8_t> buffer);

// One send with MSG_NOSIGNAL (EINTR retried). Returns bytes sent or -1 with errno set.
[[nodiscard]] std::int64_t SendSome(int fd, std::span<const std::uint8_t> bytes);

// One send with MSG_NOSIGNAL | MSG_DONTWAIT (EINTR retried): never waits for room in the socket's
// buffer. Returns bytes sent or -1 with errno set (EAGAIN when the buffer is full).
[[nodiscard]] std::int64_t SendSomeWithoutWaiting(int fd, std::span<const std::uint8_t> bytes);

// Bytes sent on `fd` that the peer has not read yet (SIOCOUTQ), or -1 with errno set.
[[nodiscard]] std::int64_t UnreadOutgoingBytes(int fd);

// shutdown(SHUT_RDWR): the peer sees end of stream at once; errors are ignored.
void ShutdownSocket(int fd);

// Makes the process ignore SIGPIPE, so that a write to a vanished peer can never end it.
void IgnoreSigpipe();

// True for the errno values that mean the peer went away (EPIPE, ECONNRESET, ENOTCONN).
[[nodiscard]] bool IsPeerGone(int error_number);

}  // namespace quarnelo::platform
