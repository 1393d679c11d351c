// The image decoder process: decodes the first picture of one image file into a texture on a memfd
// and hands the sealed memfd to the engine (capture/image_maker.h starts it; the messages are
// capture/image_decoder_messages.h).
//
// It starts with descriptor 3 the image file (opened and judged by the engine's OpenImage; only
// pread is used on it) and descriptor 4 its end of a SOCK_SEQPACKET socketpair, and with
//   --parent <pid>    the engine that started it: when its parent is another, it ends at once;
//   --budget <bytes>  what its address space may grow by past its size at start.
// Its first acts, in order: ask for SIGKILL when its parent's thread ends (main.cc), check its
// parent, check both descriptors' kinds, send its log records to the engine instead of a file,
// then limit its address space (RLIMIT_AS) to its size at that moment (VmSize, read once the
// sanitizer runtimes have made their reservations) plus the budget. A decode that needs more
// fails as when memory runs out (an allocation of ours that fails is "capture.image_pixels"
// ENOMEM); should the process end on it instead, the engine hears of that too.
//
// Thread-safety: one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace quarnelo::image_decoder {

// Exit codes. 0: a picture or an error was sent.
inline constexpr int kExitSent = 0;
inline constexpr int kExitInvalidArguments = 2;
inline constexpr int kExitOrphaned = 3;       // the parent is not the engine that started it
inline constexpr int kExitBadDescriptors = 4;
inline constexpr int kExitNoLimit = 5;        // the address-space limit could not be set
inline constexpr int kExitNotSent = 6;        // the socket refused the result

struct DecoderArguments {
  pid_t parent = 0;
  std::uint64_t budget = 0;
};

// argv of the program, argv[0] first. False (with `out` unchanged) for an unknown option, a
// missing, repeated or malformed value, a pid of 0 or a budget of 0.
[[nodiscard]] bool ParseDecoderArguments(const std::vector<std::string>& arguments, DecoderArguments& out);

// The "VmSize:" of a /proc/<pid>/status text, in bytes. False for a text without one.
[[nodiscard]] bool ParseAddressSpaceBytes(const std::string& status, std::uint64_t& bytes);

// Everything after argument parsing; returns the exit code.
int RunDecoder(const DecoderArguments& arguments);

}  // namespace quarnelo::image_decoder
