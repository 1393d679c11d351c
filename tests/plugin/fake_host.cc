// A plug-in host that breaks the exchange protocol in ways the real one never does, chosen by
// the params of the header the engine wrote:
//   "sequence"    ready, then answers each frame with state 3 and the wrong completed_sequence
//   "state"       answers with state 9
//   "errorlength" answers with state 4 and error_length 100,000 over an unterminated error text
// It uses descriptors 3 to 6 as the real host does, and ends when asked to stop.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "plugin/exchange.h"

namespace {

void Set(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

}  // namespace

int main() {
  using namespace quarnelo::plugin;
  PluginExchangeHeader copy;
  if (::pread(3, &copy, sizeof copy, 0) != static_cast<ssize_t>(sizeof copy)) return 65;
  void* base = ::mmap(nullptr, copy.mapping_size, PROT_READ | PROT_WRITE, MAP_SHARED, 3, 0);
  if (base == MAP_FAILED) return 65;
  auto& header = *static_cast<PluginExchangeHeader*>(base);
  const std::string mode(copy.params, copy.params_length);
  if (mode == "errorlength") {
    std::memset(header.error_text, 'e', sizeof header.error_text);
    header.error_length = 100'000;
    StoreState(header, kStateStartupFailed);
    Set(5);
    ::pause();
    return 0;
  }
  StoreState(header, mode == "state" ? 9u : kStateReady);
  Set(5);
  for (;;) {
    pollfd waits[2] = {{6, POLLIN, 0}, {4, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) return 68;
    if (waits[0].revents != 0) return 0;
    std::uint64_t count;
    if (::read(4, &count, sizeof count) != sizeof count) continue;
    if (LoadState(header) == kStateStop) return 0;
    StoreSequence(header.completed_sequence, LoadSequence(header.request_sequence) + 7);
    StoreState(header, kStateDone);
    Set(5);
  }
}
