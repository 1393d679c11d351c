// Codec costs on the live stream's path, each next to a memcpy of the same bytes: chunking a
// 256 KiB video body, converting and wrapping a 256 KiB access unit, and parsing 1 MiB of
// incoming chunks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "output/flv.h"
#include "output/h264.h"
#include "output/rtmp_chunk.h"

namespace {

using quarnelo::output::rtmp::ChunkReader;
using quarnelo::output::rtmp::RtmpMessage;
using Bytes = std::vector<std::uint8_t>;

// Bytes 1..255: no zero, so no accidental start code, as emulation prevention guarantees.
Bytes NonZeroBytes(std::size_t size) {
  std::mt19937 generator(7);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(1 + generator() % 255);
  return out;
}

// An IDR access unit of about `size` bytes: delimiter, SPS, PPS and four slices.
Bytes AccessUnit(std::size_t size) {
  Bytes out = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x1F, 0xDA,
               0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
  const Bytes body = NonZeroBytes(size / 4);
  for (int slice = 0; slice < 4; ++slice) {
    out.insert(out.end(), {0, 0, 1, 0x65});
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes source = NonZeroBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes copy(source.size());
    std::memcpy(copy.data(), source.data(), source.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(256 * 1024)->Arg(1024 * 1024);

void BM_WriteChunks256KiB(benchmark::State& state) {
  const RtmpMessage message{9, 6, 1, 123'456, NonZeroBytes(256 * 1024)};
  for (auto _ : state) {
    Bytes chunks = quarnelo::output::rtmp::WriteChunks(message, 4096);
    benchmark::DoNotOptimize(chunks.data());
  }
  state.SetBytesProcessed(state.iterations() * 256 * 1024);
}
BENCHMARK(BM_WriteChunks256KiB);

void BM_AnnexBToAvccAndFrame256KiB(benchmark::State& state) {
  const Bytes unit = AccessUnit(256 * 1024);
  for (auto _ : state) {
    const Bytes avcc = quarnelo::output::h264::AnnexBToAvcc(unit);
    Bytes body = quarnelo::output::flv::BuildAvcFrame(avcc, true, 0);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(unit.size()));
}
BENCHMARK(BM_AnnexBToAvccAndFrame256KiB);

void BM_ChunkReaderFeed1MiB(benchmark::State& state) {
  // Set Chunk Size 4096, then sixteen 64 KiB video messages.
  Bytes input = quarnelo::output::rtmp::WriteChunks(RtmpMessage{1, 2, 0, 0, {0, 0, 0x10, 0}}, 128);
  for (std::uint32_t i = 0; i < 16; ++i) {
    const Bytes chunks =
        quarnelo::output::rtmp::WriteChunks(RtmpMessage{9, 6, 1, i * 33, NonZeroBytes(64 * 1024)}, 4096);
    input.insert(input.end(), chunks.begin(), chunks.end());
  }
  for (auto _ : state) {
    ChunkReader reader;
    std::vector<RtmpMessage> out;
    const bool ok = reader.Feed(input, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_ChunkReaderFeed1MiB);

}  // namespace
