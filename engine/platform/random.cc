/*
 * Fills the caller's buffer from getrandom, with one running count steering each request.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace quarnelo::platform {

Status FillRandom(std::uint8_t* out, std::size_t n, std::string_view code,
                  std::string_view message) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return LastWin32Error(code, message);
    }
    // With n = 300 and got = 256, the next call asks for 44 bytes at out + 256.
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace quarnelo::platform
