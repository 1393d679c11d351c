/*
 * Creates connected packet sockets and moves single messages, each with at most one descriptor
 * attached, between their two ends. MakePacketPair supplies the sockets, SendPacket builds one
 * sendmsg call, and ReceivePacket turns one recvmsg call into a ReceivedPacket whose fields tell
 * data, end of stream and nothing-yet apart. Nothing is kept between calls, and descriptors are
 * held in UniqueFd as soon as they exist, so early returns release them.
 */
#include "platform/packet_socket.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/posix.h"

namespace quarnelo::platform {
namespace {

// Room for a few descriptors: a peer that sends more has the rest closed, not left in flight.
constexpr std::size_t kDescriptorsRoom = 8;

}  // namespace

Result<PacketPair> MakePacketPair(std::string_view code, std::string_view message) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return LastWin32Error(code, message);
  PacketPair pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // F_SETFL replaces the whole flag set, so the current flags are read first and O_NONBLOCK is
  // added to them. The other end keeps its own flags and stays blocking.
  const int flags = ::fcntl(pair.ours.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pair.ours.get(), F_SETFL, flags | O_NONBLOCK) != 0) return LastWin32Error(code, message);
  return pair;
}

Status SendPacket(int fd, std::span<const std::uint8_t> bytes, int descriptor, std::string_view code,
                  std::string_view message) {
  iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (descriptor >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* attached = CMSG_FIRSTHDR(&header);
    attached->cmsg_level = SOL_SOCKET;
    attached->cmsg_type = SCM_RIGHTS;
    // The length counts header and payload without trailing padding, while the buffer is sized
    // with it: on 64-bit Linux 20 against 24 bytes.
    attached->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(attached), &descriptor, sizeof descriptor);
  }
  if (RetryEintr([&] { return ::sendmsg(fd, &header, MSG_NOSIGNAL); }) < 0) return LastWin32Error(code, message);
  return {};
}

Result<ReceivedPacket> ReceivePacket(int fd, std::span<std::uint8_t> buffer, std::string_view code,
                                     std::string_view message) {
  iovec part{buffer.data(), buffer.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptorsRoom)];
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ReceivedPacket packet;
  // MSG_TRUNC makes the call return the message's full length even when the buffer held less; the
  // size check at the end depends on that.
  const ssize_t n =
      RetryEintr([&] { return ::recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC | MSG_TRUNC); });
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return LastWin32Error(code, message);
    packet.waiting = true;
    return packet;
  }
  // Every descriptor that arrived is owned at once, so none stays open whatever else is wrong.
  for (cmsghdr* attached = CMSG_FIRSTHDR(&header); attached != nullptr; attached = CMSG_NXTHDR(&header, attached)) {
    if (attached->cmsg_level != SOL_SOCKET || attached->cmsg_type != SCM_RIGHTS) continue;
    // Descriptors are packed after the header: with a 16-byte header, a length of 24 gives (24 -
    // 16) / 4 = 2.
    const std::size_t count = (attached->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(attached) + i * sizeof(int), sizeof received);
      UniqueFd owned(received);
      if (packet.descriptor) {
        packet.cut = true;  // more than one: the rest are closed here
      } else {
        packet.descriptor = std::move(owned);
      }
    }
  }
  if ((header.msg_flags & MSG_CTRUNC) != 0) packet.cut = true;
  // Zero bytes alone do not mean the end: a message that brought a descriptor, or lost some, is
  // still reported as a message.
  if (n == 0 && !packet.descriptor && !packet.cut) {
    packet.ended = true;
    return packet;
  }
  // For example, 5000 bytes sent into a 4096-byte buffer give size 4096 and cut set.
  if (static_cast<std::size_t>(n) > buffer.size()) {
    packet.cut = true;
    packet.size = buffer.size();
  } else {
    packet.size = static_cast<std::size_t>(n);
  }
  return packet;
}

}  // namespace quarnelo::platform
