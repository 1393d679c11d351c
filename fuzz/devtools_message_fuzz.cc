// Messages of the browser behind browser sources, as its DevTools pipe delivers them (one message
// per NUL-separated piece): parsed under the depth bound, addressed, and read for a pop-up to
// close. What parses must survive being copied and written out again, which recurses per level.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/devtools_browser.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quarnelo::capture::DevToolsAddress;
  for (const std::string& piece : quarnelo::fuzz::SplitAtNul(data, size)) {
    const std::optional<nlohmann::json> message = quarnelo::capture::ParseDevToolsMessage(piece);
    if (!message) continue;
    if (!message->is_object()) quarnelo::fuzz::Fail();
    const DevToolsAddress address = quarnelo::capture::AddressOf(*message);
    const bool reply = message->contains("id") && message->at("id").is_number_unsigned();
    if ((address.kind == DevToolsAddress::Kind::kReply) != reply) quarnelo::fuzz::Fail();
    (void)quarnelo::capture::PopUpToClose(*message);
    const nlohmann::json copy = *message;
    const std::string written = copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!quarnelo::capture::ParseDevToolsMessage(written)) quarnelo::fuzz::Fail();
  }
  return 0;
}
