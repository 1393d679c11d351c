#include "capture/browser_source.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/browser_spec.h"
#include "capture/png_frame_decoder.h"
#include "core/crypto.h"
#include "core/logger.h"
#include "platform/event_fd.h"
#include "platform/poll.h"
#include "platform/thread.h"

namespace quarnelo::capture {
namespace {

using nlohmann::json;

constexpr std::string_view kComponent = "capture.browser";
// A browser on a busy machine answers its setup calls seconds late, and a source that failed once
// stays failed: only a browser silent for a minute is given up (Stop ends any wait at once).
constexpr std::int64_t kCallMs = 60000;
// A page whose server answers slowly is still loading, not failed; past this it is given up.
constexpr std::int64_t kNavigateMs = 60000;
// A browser on a busy machine can send a picture painted only in part and then, the page being
// still, no picture after it: once pictures pause this long, the page's current picture is asked
// for once. Long enough that a page changing twice a second or faster is never asked.
constexpr std::int64_t kSettleMs = 500;
constexpr int kStartWaits = 100;
constexpr auto kStartWaitStep = std::chrono::milliseconds(10);

void Premultiply(std::vector<std::uint8_t>& bgra) {
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    const unsigned alpha = bgra[i + 3];
    if (alpha == 255) continue;
    for (std::size_t c = i; c < i + 3; ++c) bgra[c] = static_cast<std::uint8_t>((bgra[c] * alpha + 127) / 255);
  }
}

class BrowserSource final : public CaptureSource {
 public:
  BrowserSource(BrowserSourceSpec spec, BrowserLaunch launch, platform::EventFd stop)
      : spec_(std::move(spec)), launch_(std::move(launch)), stop_(std::move(stop)) {}
  ~BrowserSource() override {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override {
    if (device == nullptr || context == nullptr) {
      return Error("capture.no_device", "A capture source needs a render device");
    }
    if (thread_.joinable()) return {};
    device_ = device;
    context_ = context;
    auto thread = platform::StartThread("browser-source", [this] { Run(); });
    if (thread.failed()) return std::move(thread).error();
    thread_ = std::move(thread).value();
    for (int i = 0; i < kStartWaits; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (ready_ || !last_error_.empty()) break;
      }
      std::this_thread::sleep_for(kStartWaitStep);
    }
    std::lock_guard lock(mutex_);
    if (!last_error_.empty()) return Error("capture.browser_start", last_error_);
    return {};
  }

  // Never waits for the page's thread, which closes the page and, for the last source of a
  // profile, ends the browser (waiting up to its exit grace): the destructor joins it.
  void Stop() override {
    stop_.Signal();
    texture_.reset();
  }

  CaptureFrame CurrentFrame() override {
    {
      std::lock_guard lock(mutex_);
      if (pending_fresh_) {
        std::swap(pending_, shown_);
        pending_fresh_ = false;
        Upload();
      }
    }
    if (!texture_) return {};
    CaptureFrame frame;
    frame.view = texture_->view();
    frame.width = texture_->width();
    frame.height = texture_->height();
    frame.alpha_mode = kAlphaPremultiplied;
    return frame;
  }

  std::uint64_t FrameCount() const override { return frames_.load(std::memory_order_relaxed); }

  std::string LastError() const override {
    std::lock_guard lock(mutex_);
    return last_error_;
  }

  bool IsHealthy() const override {
    std::lock_guard lock(mutex_);
    return last_error_.empty();
  }

 private:
  // Render thread: the newest picture into the texture (made again when the size changes).
  void Upload() {
    if (shown_.width == 0 || shown_.height == 0) return;
    if (!texture_ || texture_->width() != shown_.width || texture_->height() != shown_.height) {
      auto texture = device_->CreateTexture(platform::TextureFormat::kBgra8, shown_.width, shown_.height,
                                            "capture.browser_texture", "The browser picture could not be shown");
      if (texture.failed()) {
        LogWarn(kComponent, "browser_texture_failed", "A browser picture could not be shown",
                {{"win32", texture.error().win32}});
        texture_.reset();
        return;
      }
      texture_ = std::move(texture).value();
    }
    (void)context_->UpdateSubresource(*texture_, shown_.pixels.data(), std::size_t{shown_.width} * 4);
  }

  void SetError(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (last_error_.empty()) last_error_ = std::string(text);
  }

  // One call on the page's session (or the browser when `session` is empty). False when it
  // failed; `failure` is recorded unless the source was stopped.
  bool Call(std::string_view method, json params, std::string_view failure, std::int64_t timeout_ms,
            json* result = nullptr) {
    json reply;
    const std::uint64_t id = browser_->Send(inbox_.get(), method, std::move(params), session_);
    const AwaitOutcome outcome = AwaitReply(*inbox_, id, platform::MonotonicMilliseconds() + timeout_ms,
                                            stop_.fd(), [this](const json& event) { HandleEvent(event); }, &reply);
    if (outcome == AwaitOutcome::kStopped) return false;
    if (outcome != AwaitOutcome::kReply || reply.contains("error")) {
      LogWarn(kComponent, "browser_call_failed", "A browser call failed",
              {{"method", method}, {"timed_out", outcome == AwaitOutcome::kTimeout}});
      SetError(failure);
      return false;
    }
    if (result != nullptr) *result = std::move(reply["result"]);
    return true;
  }

  void Run() {
    auto browser = DevToolsBrowser::Acquire(launch_, stop_.fd());
    // A launch given up for Stop is no failure of the source.
    if (browser.failed() && browser.error().win32 == ECANCELED) return;
    auto inbox = DevToolsInbox::Create();
    if (browser.failed() || inbox.failed()) {
      SetError(kBrowserRuntimeFailed);
      return;
    }
    browser_ = std::move(browser).value();
    inbox_ = std::move(inbox).value();
    if (OpenPage()) Pump();
    browser_->Unregister(session_, inbox_.get());
    if (!target_.empty()) browser_->Send(nullptr, "Target.closeTarget", {{"targetId", target_}});
    browser_.reset();  // the last source's release ends the browser
  }

  // Opens the page and starts its screencast; false when it failed or the source was stopped.
  bool OpenPage() {
    json result;
    // A window of its own: of several pages in one window only the front one is painted, so the
    // others' screencasts would stop.
    if (!Call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}}, kBrowserTargetFailed, kCallMs,
              &result)) {
      return false;
    }
    target_ = result.value("targetId", "");
    if (!Call("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}}, kBrowserSetupFailed, kCallMs,
              &result)) {
      return false;
    }
    session_ = result.value("sessionId", "");
    if (session_.empty()) {
      SetError(kBrowserSetupFailed);
      return false;
    }
    browser_->Register(session_, inbox_.get());
    const std::pair<std::string_view, json> setup[] = {
        {"Page.enable", json::object()},
        {"Emulation.setDeviceMetricsOverride",
         json{{"width", spec_.width}, {"height", spec_.height}, {"deviceScaleFactor", 1}, {"mobile", false}}},
        {"Emulation.setDefaultBackgroundColorOverride",
         json{{"color", json{{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}}}},
        {"Page.addScriptToEvaluateOnNewDocument", json{{"source", BrowserCssScript(spec_.css)}}},
    };
    for (const auto& [method, params] : setup) {
      if (!Call(method, params, kBrowserSetupFailed, kCallMs)) return false;
    }
    // A network failure still commits the browser's error page, as a web view shows it; only a
    // refused navigation is a failure.
    // Started before the navigation: a page whose first document commits in another renderer
    // refuses a screencast started in between.
    if (!Call("Page.startScreencast", {{"format", "png"}}, kBrowserSetupFailed, kCallMs)) return false;
    if (!Call("Page.navigate", {{"url", spec_.url}}, kBrowserNavigateFailed, kNavigateMs)) return false;
    page_committed_ = true;
    std::lock_guard lock(mutex_);
    ready_ = true;
    return true;
  }

  // Delivers pictures until Stop or the browser's end.
  void Pump() {
    for (;;) {
      json event;
      bool gone = false;
      while (inbox_->Pop(&event, &gone)) {
        const auto id = event.find("id");
        if (id == event.end()) {
          HandleEvent(event);
        } else if (still_picture_call_ != 0 && id->is_number_unsigned() &&
                   id->get<std::uint64_t>() == still_picture_call_) {
          still_picture_call_ = 0;
          // A screencast picture since the call shows the page as late as this one does.
          if (pictures_since_call_ > 0) continue;
          const auto result = event.find("result");
          if (result != event.end() && result->is_object()) {
            const auto data = result->find("data");
            if (data != result->end() && data->is_string()) {
              Decode(data->get_ref<const std::string&>(), Colour::kStraight);
              last_picture_hash_ = 0;  // what is shown is no longer the screencast's last picture
            }
          }
        }
      }
      if (gone) {
        SetError(kBrowserEnded);
        return;
      }
      std::int64_t timeout_ms = -1;
      if (settle_at_ms_ >= 0) {
        const std::int64_t left = settle_at_ms_ - platform::MonotonicMilliseconds();
        if (left <= 0) {
          settle_at_ms_ = -1;
          pictures_since_call_ = 0;
          still_picture_call_ = browser_->Send(inbox_.get(), "Page.captureScreenshot", {{"format", "png"}}, session_);
        } else {
          timeout_ms = left;
        }
      }
      std::array<pollfd, 2> fds{{{inbox_->notify_fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}}};
      if (platform::PollFor(fds, timeout_ms) > 0 && fds[1].revents != 0) return;
    }
  }

  void HandleEvent(const json& event) {
    const std::string method = event.value("method", "");
    // Read in place: a picture's data is megabytes, and copies of it were made twice per picture.
    static const json kNoParams = json::object();
    const auto found = event.find("params");
    const json& params = found != event.end() && found->is_object() ? *found : kNoParams;
    if (method == "Page.screencastFrame") {
      browser_->Send(nullptr, "Page.screencastFrameAck", {{"sessionId", params.value("sessionId", 0)}}, session_);
      // Pictures of the blank page before the address committed are not the page's.
      if (page_committed_) {
        static const std::string kNoData;
        const auto field = params.find("data");
        const std::string& data =
            field != params.end() && field->is_string() ? field->get_ref<const std::string&>() : kNoData;
        ++pictures_since_call_;
        // Asking for the current picture makes the browser paint, and its screencast sends the
        // same picture again: those bytes show nothing new and wait for no pause.
        const std::size_t hash = std::hash<std::string>{}(data);
        if (hash == last_picture_hash_) return;
        last_picture_hash_ = hash;
        Decode(data, Colour::kPremultiplied);
        settle_at_ms_ = platform::MonotonicMilliseconds() + kSettleMs;
      }
    } else if (method == "Page.javascriptDialogOpening") {
      browser_->Send(nullptr, "Page.handleJavaScriptDialog", {{"accept", false}}, session_);
    }
  }

  // The screencast's pictures hold the compositor's premultiplied values; a still picture asked
  // for holds straight colour.
  enum class Colour { kPremultiplied, kStraight };

  void Decode(const std::string& base64, Colour colour) {
    const std::optional<Bytes> png = Base64Decode(base64);
    Status decoded = png ? decoder_.Decode(*png, &decoded_)
                         : Status(Error("capture.browser_frame", "The browser's picture could not be decoded"));
    if (decoded.failed()) {
      LogDebug(kComponent, "browser_frame_dropped", "A browser picture could not be decoded",
               {{"win32", decoded.error().win32}});
      return;
    }
    if (colour == Colour::kStraight) Premultiply(decoded_.pixels);
    {
      std::lock_guard lock(mutex_);
      std::swap(pending_, decoded_);
      pending_fresh_ = true;
    }
    frames_.fetch_add(1, std::memory_order_relaxed);
  }

  const BrowserSourceSpec spec_;
  const BrowserLaunch launch_;
  platform::EventFd stop_;
  std::thread thread_;
  platform::RenderDevice* device_ = nullptr;
  platform::RenderContext* context_ = nullptr;
  std::unique_ptr<platform::Texture> texture_;  // render thread
  BgraPicture shown_;                           // render thread (swapped under mutex_)
  std::atomic<std::uint64_t> frames_{0};

  // The source's thread alone.
  std::shared_ptr<DevToolsBrowser> browser_;
  std::unique_ptr<DevToolsInbox> inbox_;
  std::string target_;
  std::string session_;
  bool page_committed_ = false;
  std::int64_t settle_at_ms_ = -1;         // when pictures count as paused; -1 while none is awaited
  std::uint64_t still_picture_call_ = 0;    // the call asking for the current picture, 0 when none
  std::uint64_t pictures_since_call_ = 0;   // screencast pictures since that call was sent
  std::size_t last_picture_hash_ = 0;       // of the shown screencast picture's data; 0 when none
  PngFrameDecoder decoder_{static_cast<std::uint32_t>(kMaxBrowserDimension)};
  BgraPicture decoded_;

  mutable std::mutex mutex_;  // guards the members below
  std::string last_error_;    // the first failure; never cleared
  bool ready_ = false;
  BgraPicture pending_;
  bool pending_fresh_ = false;
};

}  // namespace

std::string EscapeJsString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\x3c"; break;
      default: out += c;
    }
  }
  return out;
}

std::string BrowserCssScript(std::string_view css) {
  // Scripts added for new documents run before the document has any element, so the style is
  // appended once the parser has made the root element.
  return "(function(){var css='" + EscapeJsString(css) +
         "';function add(){var s=document.createElement('style');s.textContent=css;"
         "(document.head||document.documentElement).appendChild(s);}"
         "if(document.documentElement){add();return;}"
         "new MutationObserver(function(m,o){if(document.documentElement){o.disconnect();add();}})"
         ".observe(document,{childList:true});})();";
}

CaptureSourceResult CreateBrowserSourceWith(std::string_view spec, const BrowserLaunch& launch) {
  BrowserSourceSpec parsed;
  if (!ParseBrowserSpec(spec, &parsed)) {
    return Error("capture.bad_browser", "A browser source needs an http or https address");
  }
  if (::access(launch.program.c_str(), X_OK) != 0) {
    return Error("capture.no_webview2", "No Chromium browser is installed, so browser sources cannot run");
  }
  auto stop = platform::EventFd::Create("capture.browser_start", kBrowserRuntimeFailed);
  if (stop.failed()) return std::move(stop).error();
  return std::unique_ptr<CaptureSource>(new BrowserSource(std::move(parsed), launch, std::move(stop).value()));
}

CaptureSourceResult CreateBrowserSource(std::string_view spec, const std::string& profile_folder) {
  BrowserLaunch launch;
  launch.profile_folder = profile_folder;
  return CreateBrowserSourceWith(spec, launch);
}

}  // namespace quarnelo::capture
