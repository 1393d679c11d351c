// Packet sockets between the engine and a child: whole messages, one descriptor each, and what a
// peer that sends too much leaves behind.
#include "platform/packet_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarnelo::platform {
namespace {

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Descriptors open in this process.
int OpenDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) count += ::fcntl(fd, F_GETFD) != -1;
  return count;
}

// Each send is one message: read whole, in order, with the descriptor it carried as a new
// descriptor of the receiver's (close-on-exec); then nothing is waiting; once the peer is gone,
// the end.
TEST(PacketSocketTest, MessagesArriveWholeWithTheirDescriptor) {
  auto pair = MakePacketPair("test.socket", "No socket");
  ASSERT_TRUE(pair.ok());
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
  ASSERT_TRUE(SendPacket(pair->theirs.get(), Bytes("first"), -1, "test.send", "No send").ok());
  ASSERT_TRUE(SendPacket(pair->theirs.get(), Bytes("second, with a pipe"), pipe_write.get(), "test.send", "No send").ok());

  std::vector<std::uint8_t> buffer(64);
  auto first = ReceivePacket(pair->ours.get(), buffer, "test.receive", "No receive");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + first->size), "first");
  EXPECT_FALSE(first->descriptor);
  EXPECT_FALSE(first->cut || first->ended || first->waiting);

  auto second = ReceivePacket(pair->ours.get(), buffer, "test.receive", "No receive");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + second->size), "second, with a pipe");
  ASSERT_TRUE(second->descriptor);
  EXPECT_NE(second->descriptor.get(), pipe_write.get());
  EXPECT_EQ(::fcntl(second->descriptor.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(::write(second->descriptor.get(), "x", 1), 1);  // the same pipe
  char read_back = 0;
  EXPECT_EQ(::read(pipe_read.get(), &read_back, 1), 1);

  auto none = ReceivePacket(pair->ours.get(), buffer, "test.receive", "No receive");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->waiting);
  pair->theirs.reset();
  auto ended = ReceivePacket(pair->ours.get(), buffer, "test.receive", "No receive");
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->ended);
}

// A message longer than the buffer is reported cut and never read on into the next one; a message
// with several descriptors keeps the first and closes the others at once.
TEST(PacketSocketTest, WhatDoesNotFitIsCutAndClosed) {
  auto pair = MakePacketPair("test.socket", "No socket");
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(SendPacket(pair->theirs.get(), Bytes(std::string(100, 'a')), -1, "test.send", "No send").ok());
  ASSERT_TRUE(SendPacket(pair->theirs.get(), Bytes("next"), -1, "test.send", "No send").ok());
  std::vector<std::uint8_t> buffer(16);
  auto cut = ReceivePacket(pair->ours.get(), buffer, "test.receive", "No receive");
  ASSERT_TRUE(cut.ok());
  EXPECT_TRUE(cut->cut);
  EXPECT_EQ(cut->size, 16u);
  auto next = ReceivePacket(pair->ours.get(), buffer, "test.receive", "No receive");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + next->size), "next");

  // Three descriptors in one message, sent by hand as a hostile peer would.
  const int before = OpenDescriptors();
  int sent[3] = {::dup(STDERR_FILENO), ::dup(STDERR_FILENO), ::dup(STDERR_FILENO)};
  char byte = 'm';
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof sent)] = {};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* attached = CMSG_FIRSTHDR(&header);
  attached->cmsg_level = SOL_SOCKET;
  attached->cmsg_type = SCM_RIGHTS;
  attached->cmsg_len = CMSG_LEN(sizeof sent);
  std::memcpy(CMSG_DATA(attached), sent, sizeof sent);
  ASSERT_EQ(::sendmsg(pair->theirs.get(), &header, 0), 1);
  for (int fd : sent) ::close(fd);
  {
    auto many = ReceivePacket(pair->ours.get(), buffer, "test.receive", "No receive");
    ASSERT_TRUE(many.ok());
    EXPECT_TRUE(many->cut);
    EXPECT_TRUE(many->descriptor);
    EXPECT_EQ(OpenDescriptors(), before + 1);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace quarnelo::platform
