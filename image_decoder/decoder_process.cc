/*
 * Checks what the process was started with, limits its memory, decodes one image and sends a
 * single result packet back. RunDecoder fixes the order: parent, descriptor kinds, log forwarding,
 * memory limit, decode, send. Decode works in three stages, each returning early with its error:
 * OpenedFromDescriptor rebuilds the image's description, the decoder fills a shared texture, and
 * sealing turns that into the memfd. Log records and the result share one socket through Send, so
 * nothing may be logged before that socket has been checked.
 */
#include "decoder_process.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <new>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" {
#include <libavutil/error.h>
}

#include "capture/image_decoder.h"
#include "capture/image_decoder_messages.h"
#include "capture/image_header.h"
#include "capture/image_readers.h"
#include "core/logger.h"
#include "platform/packet_socket.h"
#include "platform/posix.h"
#include "platform/texture.h"

namespace quarnelo::image_decoder {
namespace {

// No command-line option carries these two numbers, so the process that spawns this one must place
// its descriptors on exactly them.
constexpr int kImageFd = 3;
constexpr int kSocketFd = 4;
constexpr std::string_view kPixelsCode = "capture.image_pixels";
constexpr std::string_view kPixelsMessage = "That image could not be read";

// Succeeds only when the digits fill the whole text: for "12x" from_chars stops at the x and the
// result is false, though `out` then already holds 12. Signs, spaces and values past 64 bits fail
// too.
bool ParseNumber(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool IsRegularFile(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// SO_TYPE fails on a descriptor that is no socket, so one call settles both questions. The type
// matters because a SOCK_SEQPACKET socket keeps each message whole, where a stream would run them
// together.
bool IsPacketSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

Status Send(const std::string& bytes, int descriptor = -1) {
  return platform::SendPacket(kSocketFd, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                              descriptor, "image_decoder.send", "The result could not be sent");
}

// libtiff's and FFmpeg's records go to the engine, which writes them into its own log.
void ForwardLogRecords() {
  // A record that cannot be sent is dropped, since logging that failure would lead back to this
  // same socket.
  Logger::Instance().SetForwarder([](LogLevel level, std::string_view component, std::string_view event,
                                     std::string_view message, const nlohmann::ordered_json& fields) {
    (void)Send(capture::EncodeDecoderLog(level, component, event, message, fields));
  });
}

// RLIMIT_AS counts the whole address space, including what is mapped already, so the budget is
// added to the present size: 200 MiB in use and a budget of 512 MiB give a limit of 712 MiB.
Status LimitAddressSpace(std::uint64_t budget) {
  QUARNELO_ASSIGN_OR_RETURN(const std::string status,
                            platform::ReadFileToString("/proc/self/status", 1 << 16, "image_decoder.limit",
                                                       "The process's size could not be read"));
  std::uint64_t size = 0;
  if (!ParseAddressSpaceBytes(status, size)) {
    return Win32Error(EINVAL, "image_decoder.limit", "The process's size could not be read");
  }
  // The hard limit equals the soft one, so without privileges the process cannot raise it again
  // later.
  const rlimit limit{size + budget, size + budget};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) {
    return LastWin32Error("image_decoder.limit", "The memory limit could not be set");
  }
  return {};
}

// The image as the engine's OpenImage judged it, from the descriptor it handed over: its size, and
// its header read again (the engine opened the file; this process has only the descriptor).
Result<capture::OpenedImage> OpenedFromDescriptor() {
  capture::OpenedImage image;
  // `image` holds the descriptor from here on while the calls below still name it by number, so it
  // has to stay alive until the header is read.
  image.fd.reset(kImageFd);
  struct stat info {};
  if (::fstat(kImageFd, &info) != 0) return capture::ImageOpenError(static_cast<std::uint32_t>(errno));
  image.size = static_cast<std::uint64_t>(info.st_size);
  if (image.size > capture::kImageFileMaxBytes) {
    return Error("capture.image_too_large", "That image is larger than the graphics device can hold", EFBIG);
  }
  const auto header = capture::ReadImageHeader([](std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    return capture::ReadFileAt(kImageFd, offset, out, length);
  });
  // ImageOpenError takes errno values and FFmpeg's codes through one unsigned parameter; the cast
  // keeps the bits of the negative AVERROR value.
  if (!header) return capture::ImageOpenError(static_cast<std::uint32_t>(AVERROR_INVALIDDATA));
  image.header = *header;
  return image;
}

// The picture as a sealed memfd, or why there is none.
Result<std::pair<std::string, platform::UniqueFd>> Decode() {
  QUARNELO_ASSIGN_OR_RETURN(const capture::OpenedImage image, OpenedFromDescriptor());
  // Handed to the decoder so that the picture's texture is shared memory from the start, which
  // SealShared below relies on.
  const capture::PictureAllocator on_memfd = [](std::uint32_t width, std::uint32_t height) {
    return platform::Texture::CreateShared(platform::TextureFormat::kBgra8, width, height, kPixelsCode,
                                           kPixelsMessage);
  };
  QUARNELO_ASSIGN_OR_RETURN(std::unique_ptr<platform::Texture> texture, capture::DecodeOpenedImage(image, on_memfd));
  // Read before the std::move below, which leaves `texture` no longer usable.
  const std::uint32_t width = texture->width(), height = texture->height();
  QUARNELO_ASSIGN_OR_RETURN(platform::UniqueFd memfd,
                            platform::Texture::SealShared(std::move(texture), kPixelsCode, kPixelsMessage));
  return std::pair{capture::EncodeDecoderPicture(width, height), std::move(memfd)};
}

// Decode, with the memory limit met where C++ meets it (a vector of rows) reported as the decoders
// report it, not as a process ended by std::terminate.
Result<std::pair<std::string, platform::UniqueFd>> DecodeWithinLimit() {
  try {
    return Decode();
  } catch (const std::bad_alloc&) {
    // Decode's locals have been destroyed by the time this handler runs, so the memory they held
    // is free again for the strings built here.
    return Win32Error(ENOMEM, std::string(kPixelsCode), std::string(kPixelsMessage));
  }
}

}  // namespace

bool ParseDecoderArguments(const std::vector<std::string>& arguments, DecoderArguments& out) {
  DecoderArguments parsed;
  bool have_parent = false, have_budget = false;
  for (std::size_t i = 1; i < arguments.size(); i += 2) {
    // An option without its value ends the parse: with four arguments, i reaches 3 and there is no
    // arguments[4].
    if (i + 1 >= arguments.size()) return false;
    std::uint64_t value = 0;
    if (!ParseNumber(arguments[i + 1], value) || value == 0) return false;
    // The have_ flags are part of the conditions, so a repeated option, like a pid above
    // INT32_MAX, falls through to the final else and is refused.
    if (arguments[i] == "--parent" && !have_parent && value <= static_cast<std::uint64_t>(INT32_MAX)) {
      parsed.parent = static_cast<pid_t>(value);
      have_parent = true;
    } else if (arguments[i] == "--budget" && !have_budget) {
      parsed.budget = value;
      have_budget = true;
    } else {
      return false;
    }
  }
  if (!have_parent || !have_budget) return false;
  out = parsed;
  return true;
}

bool ParseAddressSpaceBytes(const std::string& status, std::uint64_t& bytes) {
  constexpr std::string_view kKey = "\nVmSize:";
  // The added newline lets the key match on the first line as well, and only ever at the start of
  // a line.
  const std::size_t at = ("\n" + status).find(kKey);
  if (at == std::string::npos) return false;
  // Positions in the prefixed text are one ahead of those in `status`, hence the - 1: for
  // "VmSize:\t1024 kB" the match is at 0 and begin is 7, the tab.
  std::size_t begin = at + kKey.size() - 1;
  while (begin < status.size() && (status[begin] == ' ' || status[begin] == '\t')) ++begin;
  std::size_t end = begin;
  while (end < status.size() && status[end] >= '0' && status[end] <= '9') ++end;
  std::uint64_t kib = 0;
  if (!ParseNumber(std::string_view(status).substr(begin, end - begin), kib)) return false;
  // The bound is the largest KiB count that survives the shift by 10 without losing bits. A value
  // of 1024 kB becomes 1048576 bytes.
  if (std::string_view(status).substr(end, 3) != " kB" || kib > (UINT64_MAX >> 10)) return false;
  bytes = kib << 10;
  return true;
}

int RunDecoder(const DecoderArguments& arguments) {
  // A parent that ended before the death signal was asked for is not there to hear of it.
  if (::getppid() != arguments.parent) return kExitOrphaned;
  // Each descriptor's kind is checked before it is used: a wrong number must not make the
  // process write into some other file.
  if (!IsRegularFile(kImageFd) || !IsPacketSocket(kSocketFd)) return kExitBadDescriptors;
  // Needs the socket check above, and comes before the limit so that a failure to set it can still
  // be reported.
  ForwardLogRecords();
  if (Status limited = LimitAddressSpace(arguments.budget); limited.failed()) {
    LogFailure("capture.image", "image_decoder_limit", limited.error());
    return kExitNoLimit;
  }
  // `decoded` owns the memfd and must outlive the Send below, which only borrows the descriptor's
  // number.
  auto decoded = DecodeWithinLimit();
  const Status sent = decoded.ok() ? Send(decoded->first, decoded->second.get())
                                   : Send(capture::EncodeDecoderError(decoded.error()));
  // With the forwarder removed, later log records no longer go through Send, so none follows the
  // result.
  Logger::Instance().SetForwarder({});
  return sent.ok() ? kExitSent : kExitNotSent;
}

}  // namespace quarnelo::image_decoder
