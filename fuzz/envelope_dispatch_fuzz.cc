// Requests through the dispatcher as one connection sends them, before and after its handshake:
// the first byte chooses whether the connection starts handshaken; the rest is a stream of frames.
// Every request must get one reply that can be sent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/lifecycle.h"
#include "core/process.h"
#include "core/shutdown_signal.h"
#include "fuzz_support.h"
#include "ipc/dispatcher.h"
#include "ipc/envelope.h"
#include "ipc/frame_codec.h"
#include "ipc/protobuf_log.h"

namespace {

using namespace quarnelo;

struct Engine {
  Engine()
      : shutdown(ShutdownSignal::Create().value()),
        lifecycle("0.1.0", 1, 19, "11111111-2222-3333-4444-555555555555",
                  "0123456789abcdef0123456789abcdef", ProcessIdentity{}),
        dispatcher(&lifecycle, shutdown.get(), std::vector<std::uint8_t>(32, 0x5a),
                   "0123456789abcdef0123456789abcdef", ipc::kProtocolMajor, ipc::kProtocolMinor) {}
  std::unique_ptr<ShutdownSignal> shutdown;
  EngineLifecycle lifecycle;
  ipc::ControlDispatcher dispatcher;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One engine for every input, as one engine serves every connection.
  static Engine* engine = new Engine();
  // The library's complaints about invalid text go to the (closed) logger, as in the engine.
  ipc::RouteProtobufLogs();
  if (size == 0) return 0;
  ipc::SessionState session;
  if ((data[0] & 1) != 0) {
    session.handshaken = true;
    session.negotiated_minor = ipc::kProtocolMinor;
  }
  ipc::FrameDecoder decoder;
  decoder.Append(std::span<const std::uint8_t>(data + 1, size - 1));
  control::v1::Envelope request;
  for (;;) {
    const std::uint32_t limit =
        session.handshaken ? ipc::kMaxFramePayloadBytes : ipc::kMaxPreHandshakePayloadBytes;
    const ipc::FrameDecodeResult decoded = decoder.Next(request, limit);
    if (decoded.status != ipc::FrameDecodeStatus::kOk) return 0;
    // A shutdown request would end the engine of every later input.
    if (request.has_request() && request.request().has_shutdown()) continue;
    ipc::DispatchResult result = engine->dispatcher.Handle(request, session);
    if (!result.reply.has_response()) fuzz::Fail();
    if (result.reply.correlation_id().size() > ipc::kMaxMessageIdBytes) fuzz::Fail();
    if (ipc::EncodeFrame(result.reply).failed()) fuzz::Fail();
    if (result.close_after) return 0;
  }
}
