// Cost of the control channel's framing: encoding one reply, and decoding what one socket read
// brings when a client pipelines many small requests (the decoder's buffer handling dominates
// there, not protobuf).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ipc/frame_codec.h"

namespace {

namespace pb = quarnelo::control::v1;

pb::Envelope PingEnvelope() {
  pb::Envelope envelope;
  envelope.set_message_id("0b0c6f5e-3f7d-4c43-9a0e-0a4bb6f0a9d1");
  envelope.set_timestamp_unix_ms(1'765'700'000'000);
  envelope.mutable_request()->mutable_ping()->set_nonce(42);
  return envelope;
}

void BM_EncodeFrame(benchmark::State& state) {
  const pb::Envelope envelope = PingEnvelope();
  for (auto _ : state) {
    auto frame = quarnelo::ipc::EncodeFrame(envelope);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_EncodeFrame);

// One Append of `frames` back-to-back frames, then Next until the buffer is empty.
void BM_DecodePipelinedFrames(benchmark::State& state) {
  const auto frame = quarnelo::ipc::EncodeFrame(PingEnvelope()).value();
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < state.range(0); ++i) burst.insert(burst.end(), frame.begin(), frame.end());
  pb::Envelope out;
  for (auto _ : state) {
    quarnelo::ipc::FrameDecoder decoder;
    decoder.Append(burst);
    while (decoder.Next(out).status == quarnelo::ipc::FrameDecodeStatus::kOk) {
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(burst.size()));
}
BENCHMARK(BM_DecodePipelinedFrames)->Arg(1)->Arg(64)->Arg(1024);

}  // namespace
