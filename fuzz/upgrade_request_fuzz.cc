// HTTP upgrade request heads as a client sends them: the answer is the 426 reply, a 101 reply, or
// nothing, never anything else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "remote/websocket_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnelo::remote;
  const std::string request(reinterpret_cast<const char*>(data), size);
  const UpgradeReply answer = AnswerUpgradeRequest(request);
  if (!answer.upgrade) {
    if (!answer.reply.empty() && answer.reply != UpgradeRequiredReply()) quarnelo::fuzz::Fail();
    return 0;
  }
  if (!answer.reply.starts_with("HTTP/1.1 101 Switching Protocols\r\n") ||
      !answer.reply.ends_with("\r\n\r\n") ||
      answer.reply.find("\r\n\r\n") != answer.reply.size() - 4) {
    quarnelo::fuzz::Fail();
  }
  // A header value ends at the first line end after it (a lone CR or LF may stay inside).
  for (const char* name : {"Upgrade", "Sec-WebSocket-Key", "Sec-WebSocket-Protocol", "Host"}) {
    if (FindHeaderValue(request, name).find("\r\n") != std::string::npos) {
      quarnelo::fuzz::Fail();
    }
  }
  return 0;
}
