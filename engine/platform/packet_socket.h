// Local packet sockets between the engine and a child it started: a socketpair of SOCK_SEQPACKET,
// so each send arrives as one message (never split, never joined with the next) and the end of
// the peer reads as end of stream. A message may carry one descriptor (SCM_RIGHTS).
//
// Every descriptor made or received here is close-on-exec; sends use MSG_NOSIGNAL, so a vanished
// peer gives EPIPE instead of SIGPIPE. Receiving never blocks.
//
// The peer may be hostile (a child that reads hostile files): a message longer than the buffer is
// reported as cut, never read on into the next one, and descriptors beyond the one expected are
// closed at once, so a peer cannot fill the receiver's descriptor table.
//
// Thread-safety: stateless wrappers; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace quarnelo::platform {

struct PacketPair {
  UniqueFd ours;
  UniqueFd theirs;  // for the child: handed over at spawn, then closed here
};

// Success: two connected SOCK_SEQPACKET sockets, close-on-exec; `ours` is non-blocking. Failure:
// Error(code, message, errno) of socketpair or fcntl; nothing is left open.
[[nodiscard]] Result<PacketPair> MakePacketPair(std::string_view code, std::string_view message);

// Sends `bytes` as one message, with `descriptor` attached when it is not negative (the receiver
// gets its own copy). Waits for room on a blocking socket. Failure: Error(code, message, errno):
// EPIPE when the peer has gone, EMSGSIZE for a message the socket cannot hold.
[[nodiscard]] Status SendPacket(int fd, std::span<const std::uint8_t> bytes, int descriptor, std::string_view code,
                                std::string_view message);

struct ReceivedPacket {
  std::size_t size = 0;  // bytes placed in the buffer
  bool ended = false;    // no message: the peer has closed its end (and none is left unread); an
                         // empty message reads so too, so senders send none
  bool waiting = false;  // no message yet
  bool cut = false;      // the message was longer than the buffer, or its descriptors were cut
  UniqueFd descriptor;   // the first descriptor the message carried, if any
};

// Takes the next message into `buffer` without waiting. Success: one message, or `ended`, or
// `waiting`. Failure: Error(code, message, errno) of recvmsg.
[[nodiscard]] Result<ReceivedPacket> ReceivePacket(int fd, std::span<std::uint8_t> buffer, std::string_view code,
                                                   std::string_view message);

}  // namespace quarnelo::platform
