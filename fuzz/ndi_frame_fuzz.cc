// The video and audio records an NDI sender on the local network fills in, as the runtime hands
// them to the receive thread. The data is laid out exactly as the record promises (|stride| bytes
// a row, channel planes `channel_stride` bytes apart) and ends against an unreadable page, so an
// accepted record that makes the engine read past what it promises crashes the run. Accepted
// video must also stay within the pixel limit and come out top-down with BGRX made opaque;
// accepted audio must give the 48 kHz frame count of its samples.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "capture/ndi_source.h"
#include "fuzz_support.h"

namespace {

using namespace quarnelo::capture;

// Reads the input's fields in order; zeros once it runs out.
class FieldReader {
 public:
  FieldReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::int32_t Int32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{Byte()} << (8 * i);
    return static_cast<std::int32_t>(value);
  }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// `bytes` of readable memory whose end touches an unreadable page (and whose start follows one).
// Pages past what is written are the kernel's zero page, so a promise of terabytes costs nothing.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::uint64_t bytes) : bytes_(bytes) {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t body = (bytes + page - 1) / page * page;
    if (bytes == 0 || body > (std::uint64_t{1} << 46)) return;
    length_ = static_cast<std::size_t>(body + 2 * page);
    void* base = ::mmap(nullptr, length_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<std::uint8_t*>(base);
    if (::mprotect(base_ + page, static_cast<std::size_t>(body), PROT_READ | PROT_WRITE) != 0) return;
    data_ = base_ + page + (body - bytes);
  }
  ~GuardedBuffer() {
    if (base_ != nullptr) ::munmap(base_, length_);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  [[nodiscard]] std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::uint64_t size() const { return bytes_; }

 private:
  std::uint64_t bytes_;
  std::uint8_t* base_ = nullptr;
  std::size_t length_ = 0;
  std::uint8_t* data_ = nullptr;
};

// Small promises are filled with a pattern of their offsets, so the copy's row order is checked.
constexpr std::uint64_t kPatternedBytes = 1 << 20;

std::uint8_t PatternAt(std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 131 + (offset >> 8)); }

void CheckVideo(FieldReader& in) {
  constexpr std::uint32_t kFourCCs[] = {ndi::kFourCCUyvy, ndi::kFourCCBgra, ndi::kFourCCBgrx,
                                        ndi::FourCC('N', 'V', '1', '2')};
  ndi::VideoFrameV2 frame{};
  frame.xres = in.Int32();
  frame.yres = in.Int32();
  frame.fourcc = kFourCCs[in.Byte() % 4];
  frame.line_stride_in_bytes = in.Int32();
  const bool null_data = in.Byte() % 8 == 0;

  // What a sender's buffer holds: |stride| bytes for each of its rows (stride 0: tight rows).
  const std::uint64_t bytes_per_pixel = frame.fourcc == ndi::kFourCCUyvy ? 2 : 4;
  const std::uint64_t width = frame.xres > 0 ? static_cast<std::uint64_t>(frame.xres) : 0;
  const std::uint64_t height = frame.yres > 0 ? static_cast<std::uint64_t>(frame.yres) : 0;
  const std::int64_t stride = frame.line_stride_in_bytes;
  const std::uint64_t step = stride == 0 ? width * bytes_per_pixel : static_cast<std::uint64_t>(stride < 0 ? -stride : stride);
  GuardedBuffer buffer(step * height);
  if (!null_data) {
    if (buffer.data() == nullptr) return;  // nothing could hold that promise here
    if (buffer.size() <= kPatternedBytes) {
      for (std::uint64_t i = 0; i < buffer.size(); ++i) buffer.data()[i] = PatternAt(i);
    }
    frame.data = buffer.data();
  }

  NdiVideoFrame out;
  if (!CopyNdiVideo(frame, &out)) {
    if (out.pending || !out.pixels.empty()) quarnelo::fuzz::Fail();  // a refusal leaves `out` alone
    return;
  }
  if (frame.data == nullptr || out.width != width || out.height != height) quarnelo::fuzz::Fail();
  if (width > kNdiMaxSide || height > kNdiMaxSide || width * height > kNdiMaxPixels) quarnelo::fuzz::Fail();
  const std::uint64_t row_bytes = width * bytes_per_pixel;
  if (out.pixels.size() != row_bytes * height || step < row_bytes) quarnelo::fuzz::Fail();
  if (frame.fourcc == ndi::kFourCCUyvy && width % 2 != 0) quarnelo::fuzz::Fail();
  const bool opaque = out.layout == NdiPixelLayout::kBgrx;
  if (buffer.size() > kPatternedBytes) return;
  for (std::uint64_t row = 0; row < height; ++row) {
    const std::uint64_t source_row = stride < 0 ? height - 1 - row : row;
    for (std::uint64_t x = 0; x < row_bytes; ++x) {
      const std::uint8_t expected = opaque && x % 4 == 3 ? 255 : PatternAt(source_row * step + x);
      if (out.pixels[row * row_bytes + x] != expected) quarnelo::fuzz::Fail();
    }
  }
}

void CheckAudio(FieldReader& in) {
  const std::int64_t rate = in.Int32();
  const std::int64_t channels = in.Int32();
  const std::int64_t samples = in.Int32();
  const std::int64_t channel_stride = in.Int32();
  const bool null_data = in.Byte() % 8 == 0;

  // A sender's planes: one per channel, `channel_stride` bytes apart, the last one `samples` long.
  const std::uint64_t planes = channels > 0 ? static_cast<std::uint64_t>(channels) : 0;
  const std::uint64_t count = samples > 0 ? static_cast<std::uint64_t>(samples) : 0;
  const std::uint64_t stride = channel_stride > 0 ? static_cast<std::uint64_t>(channel_stride) : 0;
  const std::uint64_t bytes = planes == 0 ? 0 : (planes - 1) * stride + 4 * count;
  GuardedBuffer buffer(bytes);
  const float* data = nullptr;
  if (!null_data) {
    if (buffer.data() == nullptr) return;
    if (buffer.size() <= kPatternedBytes) {
      // A stride that is no multiple of four leaves the planes (and this buffer) unaligned.
      for (std::uint64_t i = 0; i + 4 <= buffer.size(); i += 4) {
        const float value = static_cast<float>(in.Byte()) / 255.0f;
        std::memcpy(buffer.data() + i, &value, sizeof value);
      }
    }
    data = reinterpret_cast<const float*>(buffer.data());
  }

  const std::vector<float> out = ConvertNdiAudio(data, rate, channels, samples, channel_stride);
  if (out.empty()) return;
  if (data == nullptr || rate < 8000 || rate > 384000 || channels < 1 || channels > 64 || samples < 1 ||
      samples > 1000000 || channel_stride < 4 * samples) {
    quarnelo::fuzz::Fail();
  }
  const std::uint64_t expected = std::max<std::uint64_t>(1, (count * 48000 + static_cast<std::uint64_t>(rate) / 2) /
                                                                static_cast<std::uint64_t>(rate));
  if (out.size() != 2 * expected) quarnelo::fuzz::Fail();
  // With planes on the pattern's four-byte grid, every sample is one of [0, 1], and so is every
  // linear interpolation between two of them.
  if (buffer.size() > kPatternedBytes || (channels > 1 && channel_stride % 4 != 0)) return;
  for (const float value : out) {
    if (!(value >= 0.0f && value <= 1.0f)) quarnelo::fuzz::Fail();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FieldReader in(data, size);
  if (in.Byte() % 2 == 0) {
    CheckVideo(in);
  } else {
    CheckAudio(in);
  }
  return 0;
}
