/*
 * Wraps Linux stream sockets in the abstract namespace, from setup through transfer to shutdown. A
 * server listens and accepts, a client connects, and both build their address with the same
 * helper, so equal names give equal addresses. Setup calls return an owning descriptor or an error
 * carrying the caller's code and message; the transfer calls take a plain descriptor and report
 * through their return value and errno. Each transfer may move fewer bytes than asked, so callers
 * must loop over what remains.
 */
#include "platform/unix_socket.h"

#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix.h"

namespace quarnelo::platform {
namespace {

// Fills an abstract address; returns its length, or 0 when the name does not fit.
socklen_t AbstractAddress(std::string_view name, sockaddr_un& address) {
  // 0 is free to mean failure, as a valid length counts at least the family field and the leading
  // NUL.
  if (name.size() > kMaxAbstractSocketName) return 0;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // sun_path[0] stays 0 from the memset, which is what marks the name as abstract.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // In an abstract address every byte within the length is part of the name, so trailing zeros
  // must not be counted. A 3-byte name gives 2 + 1 + 3 = 6.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

}  // namespace

Result<UniqueFd> ListenAbstract(std::string_view name, int backlog, int buffer_bytes,
                                std::string_view code, std::string_view message) {
  sockaddr_un address{};
  const socklen_t length = AbstractAddress(name, address);
  if (length == 0) return Win32Error(ENAMETOOLONG, std::string(code), std::string(message));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return LastWin32Error(code, message);
  QUARNELO_TRY(SetSocketBuffers(fd.get(), buffer_bytes, code, message));
  // On failure the error is built from errno before fd goes out of scope; closing fd then gives up
  // a name that was already bound.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return LastWin32Error(code, message);
  }
  return fd;
}

Result<UniqueFd> AcceptConnection(int listener, std::string_view code, std::string_view message) {
  // The flags are set in the accept itself, since accept4 does not pass on the listener's
  // non-blocking mode and a separate step would leave a gap in which a fork and exec could inherit
  // the descriptor.
  const int fd = RetryEintr([&] {
    return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
  if (fd < 0) return LastWin32Error(code, message);
  return UniqueFd(fd);
}

Result<UniqueFd> ConnectAbstract(std::string_view name, std::string_view code,
                                 std::string_view message) {
  sockaddr_un address{};
  const socklen_t length = AbstractAddress(name, address);
  if (length == 0) return Win32Error(ENAMETOOLONG, std::string(code), std::string(message));
  // Without SOCK_NONBLOCK, connect can wait while the listener's backlog is full, and later reads
  // and plain sends on this socket wait too.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return LastWin32Error(code, message);
  const int rc = RetryEintr([&] {
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length);
  });
  if (rc != 0) return LastWin32Error(code, message);
  return fd;
}

Result<PeerCredentials> GetPeerCredentials(int fd, std::string_view code, std::string_view message) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return LastWin32Error(code, message);
  }
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

Status SetSocketBuffers(int fd, int bytes, std::string_view code, std::string_view message) {
  // If the second call fails, the send size set by the first stays in place.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return LastWin32Error(code, message);
  }
  return {};
}

std::int64_t ReceiveSome(int fd, std::span<std::uint8_t> buffer) {
  return RetryEintr([&] { return ::recv(fd, buffer.data(), buffer.size(), 0); });
}

std::int64_t SendSome(int fd, std::span<const std::uint8_t> bytes) {
  // On a blocking socket this waits for room in the buffer; on a non-blocking one a full buffer
  // gives -1 with EAGAIN.
  return RetryEintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
}

std::int64_t SendSomeWithoutWaiting(int fd, std::span<const std::uint8_t> bytes) {
  // MSG_DONTWAIT affects this one call, so a blocking client socket stays blocking for its other
  // calls.
  return RetryEintr(
      [&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
}

std::int64_t UnreadOutgoingBytes(int fd) {
  // The ioctl writes an int, which is widened on return.
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

// The descriptor stays open and its owner must still close it; a thread blocked in recv on it
// wakes up.
void ShutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void IgnoreSigpipe() {
  // The disposition is process-wide and also covers plain writes, which cannot carry MSG_NOSIGNAL.
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

// Takes the number as an argument, so the caller should save errno right after the failed call.
// EAGAIN gives false: the peer is still there.
bool IsPeerGone(int error_number) {
  return error_number == EPIPE || error_number == ECONNRESET || error_number == ENOTCONN;
}

}  // namespace quarnelo::platform
