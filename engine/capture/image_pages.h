// Picture memory for the image readers that must hold a whole picture before it is known to
// decode (capture/image_readers.h): a hostile file may declare a picture of a gigabyte and hold
// a few bytes of it, so the reader's memory must cost nothing until pixels arrive.
//
// Thread-safety: none; one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarnelo::capture {

// A block of zero bytes whose pages the system supplies only as they are first written: a
// picture cut short costs the rows it got, not the rows it declared.
class ZeroedPages {
 public:
  // Null when `bytes` is 0 or cannot be mapped.
  [[nodiscard]] static std::unique_ptr<ZeroedPages> Create(std::size_t bytes);
  ~ZeroedPages();
  ZeroedPages(const ZeroedPages&) = delete;
  ZeroedPages& operator=(const ZeroedPages&) = delete;

  [[nodiscard]] std::uint8_t* data() { return data_; }
  [[nodiscard]] std::size_t size() const { return bytes_; }

  // Gives back to the system the whole pages before byte `end` (they read as zeros afterwards):
  // for a reader done with them.
  void Release(std::size_t end);

  // Replaces `out`'s contents with every byte of the block, giving each piece's pages back to the
  // system once it is copied, so the block and `out` together hold little more than one picture.
  // The block reads as zeros afterwards. False (`out` left empty) when `out` cannot grow.
  [[nodiscard]] bool MoveInto(std::vector<std::uint8_t>& out);

 private:
  ZeroedPages(std::uint8_t* data, std::size_t bytes) : data_(data), bytes_(bytes) {}

  std::uint8_t* const data_;
  const std::size_t bytes_;
  std::size_t released_ = 0;  // the pages before it were given back
};

}  // namespace quarnelo::capture
