// The headless Chromium behind browser sources, driven over its DevTools pipe.
//
// One browser runs per profile folder and every browser source of that folder shares it: a second
// Chromium on the same folder would exit at once (code 21). `DevToolsBrowser::Acquire` returns the
// running one or launches it; the browser ends when the last holder lets go (its command pipe is
// closed so it exits by itself, and its process group is killed 2 seconds later if it has not).
//
// The browser is started from its reader thread with PR_SET_PDEATHSIG, so it dies with that
// thread, and with the engine. Messages are JSON texts ended by a NUL byte: the engine writes to
// the child's descriptor 3 and reads from its descriptor 4. The reader thread routes each reply to
// the inbox that sent the call, each session's events to the inbox registered for the session,
// and handles the browser's own events itself (pop-up pages are closed; downloads are denied at
// launch). When the browser ends, every inbox learns it.
//
// Thread-safety: Acquire, Send, Register/Unregister and the release of a holder may run on any
// thread at once. An inbox is read by one thread (its owner), written by the reader thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/event_fd.h"
#include "platform/unique_fd.h"

namespace quarnelo::capture {

inline constexpr std::string_view kChromiumProgram = "/usr/lib/chromium/chromium";
// The oldest browser whose screencast and emulation calls behave as the source expects.
inline constexpr int kMinimumChromiumMajor = 145;

struct BrowserLaunch {
  std::string program{kChromiumProgram};
  std::string profile_folder;
  std::int64_t handshake_timeout_ms = 30000;
};

// Where one thread receives its replies and its session's events. `notify` is readable while
// messages wait or after the browser has ended.
class DevToolsInbox {
 public:
  // Failure: "capture.browser_start" with errno of the eventfd.
  [[nodiscard]] static Result<std::unique_ptr<DevToolsInbox>> Create();

  [[nodiscard]] int notify_fd() const { return notify_.fd(); }
  // Takes the oldest message; false when none waits. `gone` tells whether the browser has ended
  // (messages it sent before ending are still handed out first).
  bool Pop(nlohmann::json* message, bool* gone);

  void Push(nlohmann::json message);
  void MarkGone();

 private:
  explicit DevToolsInbox(platform::EventFd notify) : notify_(std::move(notify)) {}
  platform::EventFd notify_;
  std::mutex mutex_;
  std::deque<nlohmann::json> messages_;
  bool gone_ = false;
};

class DevToolsBrowser {
 public:
  // The browser of `launch.profile_folder`, launched (and handshaken: Browser.getVersion, major
  // at least kMinimumChromiumMajor) when none runs. The holder keeps it running. Failure
  // ("capture.browser_start" "The web view runtime could not be started", with errno or the
  // browser's exit code where known): nothing is left running. A `stop_fd` (negative: none) that
  // becomes readable during the handshake gives the launch up (ECANCELED) and kills the browser
  // at once: a browser that starts slowly never holds its source's Stop.
  [[nodiscard]] static Result<std::shared_ptr<DevToolsBrowser>> Acquire(const BrowserLaunch& launch,
                                                                        int stop_fd = -1);

  ~DevToolsBrowser();
  DevToolsBrowser(const DevToolsBrowser&) = delete;
  DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

  // Sends a call; its reply goes to `reply_to` (none: dropped). `session` empty means the browser
  // itself. Returns the call's id, or 0 when the browser has ended or the pipe failed.
  std::uint64_t Send(DevToolsInbox* reply_to, std::string_view method, nlohmann::json params,
                     std::string_view session = {});

  // Routes the events of `session` to `inbox` until Unregister; marks the inbox gone at once when
  // the browser has ended already.
  void Register(const std::string& session, DevToolsInbox* inbox);
  // Also forgets every reply still owed to `inbox`.
  void Unregister(const std::string& session, DevToolsInbox* inbox);

  [[nodiscard]] bool gone() const;
  [[nodiscard]] int major_version() const { return major_version_; }
  [[nodiscard]] int pid() const { return pid_; }

 private:
  DevToolsBrowser() = default;
  [[nodiscard]] Status Launch(const BrowserLaunch& launch, int stop_fd);
  [[nodiscard]] Status Handshake(std::int64_t timeout_ms, int stop_fd);
  void ReaderLoop(const BrowserLaunch& launch);
  void Route(std::string_view text);
  void HandleBrowserEvent(const nlohmann::json& message);
  void MarkAllGone();
  // Closes the command pipe, gives the browser `exit_grace_ms` to exit by itself, then kills its
  // process group and reaps it.
  void Close(std::int64_t exit_grace_ms);

  platform::UniqueFd command_;  // our end of the child's descriptor 3
  platform::UniqueFd events_;   // our end of the child's descriptor 4
  platform::UniqueFd pidfd_;
  int pid_ = 0;
  int major_version_ = 0;
  std::thread reader_;

  mutable std::mutex mutex_;  // guards everything below and the writes on command_
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, DevToolsInbox*> pending_;
  std::map<std::string, DevToolsInbox*, std::less<>> sessions_;
  bool gone_ = false;
  std::mutex write_mutex_;  // one message at a time on command_
  // The reader thread's spawn outcome, for Launch.
  bool spawn_finished_ = false;
  std::optional<Error> spawn_error_;
  std::condition_variable spawn_done_;
  platform::UniqueFd child_command_;  // the child's ends, closed once it has them
  platform::UniqueFd child_events_;
};

enum class AwaitOutcome { kReply, kGone, kTimeout, kStopped };

// Waits for the reply to call `id` until the CLOCK_MONOTONIC millisecond `deadline_ms`, or until
// `stop_fd` (negative: none) is readable. Events that arrive meanwhile go to `on_event` (may be
// empty) in order; replies to other calls are dropped. kReply fills `reply`.
[[nodiscard]] AwaitOutcome AwaitReply(DevToolsInbox& inbox, std::uint64_t id, std::int64_t deadline_ms,
                                      int stop_fd, const std::function<void(const nlohmann::json&)>& on_event,
                                      nlohmann::json* reply);

// One message the browser sent: its JSON object, parsed under the depth bound of
// core/bounded_json.h (what a page puts in an event can nest as deeply as the page likes); none
// when the text is not a JSON object or nests deeper.
[[nodiscard]] std::optional<nlohmann::json> ParseDevToolsMessage(std::string_view text);

// Where a message goes: a reply (an "id") to the call it answers, a page's event (a "sessionId")
// to that session's inbox, anything else to the browser's own handling. A message whose "id" is
// not an unsigned integer or whose "sessionId" is not a text goes nowhere.
struct DevToolsAddress {
  enum class Kind { kReply, kSession, kBrowser, kNowhere };
  Kind kind = Kind::kNowhere;
  std::uint64_t id = 0;  // kReply
  std::string session;   // kSession
};
[[nodiscard]] DevToolsAddress AddressOf(const nlohmann::json& message);

// The target a browser event asks the engine to close: a page that another page opened (a
// pop-up), from "Target.targetCreated". Empty for every other event, and for members of
// unexpected types.
[[nodiscard]] std::string PopUpToClose(const nlohmann::json& message);

// Splits a "Chrome/156.0.8078.149" (or "HeadlessChrome/...") product text; 0 when it has none.
[[nodiscard]] int ChromiumMajorVersion(std::string_view product);

}  // namespace quarnelo::capture
