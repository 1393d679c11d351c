#include "capture/ffmpeg_log.h"

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "core/logger.h"

namespace quarnelo::capture {
namespace {

// Counts records in one-second windows of the steady clock.
class RateLimiter {
 public:
  // True when a record may be written now; `suppressed` gets the number dropped since the last
  // record that was written.
  bool Admit(std::int64_t* suppressed) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (now - window_start_ >= std::chrono::seconds(1)) {
      window_start_ = now;
      in_window_ = 0;
    }
    if (in_window_ >= kFfmpegLogBurst) {
      ++dropped_;
      return false;
    }
    ++in_window_;
    *suppressed = dropped_;
    dropped_ = 0;
    return true;
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};  // guarded by mutex_
  int in_window_ = 0;                                      // guarded by mutex_
  std::int64_t dropped_ = 0;                               // guarded by mutex_
};

RateLimiter& Limiter() {
  static RateLimiter limiter;
  return limiter;
}

LogLevel EngineLevel(int level) {
  if (level <= AV_LOG_ERROR) return LogLevel::kError;
  if (level <= AV_LOG_WARNING) return LogLevel::kWarn;
  if (level <= AV_LOG_INFO) return LogLevel::kInfo;
  if (level <= AV_LOG_DEBUG) return LogLevel::kDebug;
  return LogLevel::kTrace;
}

thread_local RefusedPictureSizeWatch* current_watch = nullptr;

// FFmpeg's image check (libavutil/imgutils.c) words its refusal this way since long ago.
constexpr char kRefusedSizeFormat[] = "Picture size %ux%u is invalid\n";

void NoteRefusedSize(const char* format, va_list arguments) {
  if (current_watch == nullptr || std::strcmp(format, kRefusedSizeFormat) != 0) return;
  va_list copy;
  va_copy(copy, arguments);
  PictureSize size;
  size.width = va_arg(copy, unsigned);
  size.height = va_arg(copy, unsigned);
  va_end(copy);
  current_watch->Note(size);
}

void Callback(void* object, int level, const char* format, va_list arguments) {
  if (level <= AV_LOG_ERROR) NoteRefusedSize(format, arguments);
  if (level > av_log_get_level()) return;
  // FFmpeg splits some messages over several calls; each call becomes one record.
  thread_local int print_prefix = 1;
  char line[1024];
  va_list copy;
  va_copy(copy, arguments);
  av_log_format_line2(object, level, format, copy, line, sizeof line, &print_prefix);
  va_end(copy);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  std::int64_t suppressed = 0;
  if (!Limiter().Admit(&suppressed)) return;
  nlohmann::ordered_json fields = {{"ffmpeg_level", level}};
  if (suppressed > 0) fields["suppressed"] = suppressed;
  Logger::Log(EngineLevel(level), "media", "ffmpeg", text, fields);
}

}  // namespace

RefusedPictureSizeWatch::RefusedPictureSizeWatch() : outer_(current_watch) { current_watch = this; }
RefusedPictureSizeWatch::~RefusedPictureSizeWatch() { current_watch = outer_; }

void InstallFfmpegLogging() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(Callback); });
}

}  // namespace quarnelo::capture
