#include "capture/image_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace quarnelo::capture {
namespace {

// A multiple of 2 MiB, so a piece never splits a huge page.
constexpr std::size_t kPiece = std::size_t{4} << 20;

}  // namespace

std::unique_ptr<ZeroedPages> ZeroedPages::Create(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  // Huge pages where the system gives them: a large picture then faults in 2 MiB at a time rather
  // than 4 KiB (on a virtual machine each fault may exit to the host).
  (void)::madvise(mapping, bytes, MADV_HUGEPAGE);
  return std::unique_ptr<ZeroedPages>(new ZeroedPages(static_cast<std::uint8_t*>(mapping), bytes));
}

ZeroedPages::~ZeroedPages() { ::munmap(data_, bytes_); }

void ZeroedPages::Release(std::size_t end) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  end = std::min(end, bytes_) / page * page;
  if (end <= released_ || end - released_ < kPiece) return;
  (void)::madvise(data_ + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

bool ZeroedPages::MoveInto(std::vector<std::uint8_t>& out) {
  out.clear();
  try {
    out.reserve(bytes_);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::size_t at = 0; at < bytes_; at += kPiece) {
    const std::size_t piece = std::min(kPiece, bytes_ - at);
    out.insert(out.end(), data_ + at, data_ + at + piece);
    // The mapping starts on a page, and every piece but the last ends on one.
    (void)::madvise(data_ + at, piece, MADV_DONTNEED);
  }
  return true;
}

}  // namespace quarnelo::capture
