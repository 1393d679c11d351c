/*
 * Thin wrappers that turn IPv4 socket calls into Result and Status values carrying the caller's
 * own code and message. A server calls CreateTcp4Socket, BindTcp4, ListenOn and then AcceptTcp, in
 * that order; a client needs only ConnectTcp4Loopback. New descriptors are held in a UniqueFd, so
 * an early return closes them.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>


namespace quarnelo::platform {
namespace {

// Port and address go in network byte order: port 8080 (0x1F90) is stored as the bytes 1F 90.
sockaddr_in Ipv4Address(std::uint16_t port, bool any_address) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
  return address;
}

}  // namespace

Result<UniqueFd> CreateTcp4Socket(std::string_view code, std::string_view message) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return LastWin32Error(code, message);
  return fd;
}

Status BindTcp4(int fd, std::uint16_t port, bool any_address, std::string_view code,
                std::string_view message) {
  const int on = 1;
  // Has to be set before bind, which is where the option is consulted.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return LastWin32Error(code, message);
  }
  const sockaddr_in address = Ipv4Address(port, any_address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return LastWin32Error(code, message);
  }
  return {};
}

Status ListenOn(int fd, int backlog, std::string_view code, std::string_view message) {
  if (::listen(fd, backlog) != 0) return LastWin32Error(code, message);
  return {};
}

// After a bind to port 0, this is how the caller learns which port the system chose.
std::optional<std::uint16_t> LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return ntohs(address.sin_port);
}

Result<UniqueFd> AcceptTcp(int listener, std::string_view code, std::string_view message) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // The peer's address is received but not passed on.
  UniqueFd fd(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
  if (!fd.valid()) return LastWin32Error(code, message);
  return fd;
}

Result<UniqueFd> ConnectTcp4Loopback(std::uint16_t port, std::string_view code,
                                     std::string_view message) {
  QUARNELO_ASSIGN_OR_RETURN(UniqueFd fd, CreateTcp4Socket(code, message));
  const sockaddr_in address = Ipv4Address(port, false);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The error is built before `fd` goes out of scope, so closing the socket cannot disturb the
    // errno of the connect.
    return LastWin32Error(code, message);
  }
  return fd;
}

}  // namespace quarnelo::platform
