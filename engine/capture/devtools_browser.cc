/*
 * Runs one headless Chromium for each profile folder and exchanges zero-terminated JSON messages
 * with it over two socket pairs. Acquire finds or launches the browser in a registry and hands out
 * counted handles; releasing the last one closes it. A reader thread spawns the process, splits
 * its output and routes the messages: replies by id and session events by session into
 * DevToolsInbox queues, browser events to the pop-up check. A caller uses Send, then waits in
 * AwaitReply on its own inbox. Inboxes are held as raw pointers, so they must be unregistered
 * before they are destroyed.
 */
#include "capture/devtools_browser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <vector>

#include "core/bounded_json.h"
#include "core/logger.h"
#include "platform/poll.h"
#include "platform/posix.h"
#include "platform/spawn.h"
#include "platform/thread.h"
#include "platform/unix_socket.h"

namespace quarnelo::capture {
namespace {

using nlohmann::json;

constexpr std::string_view kComponent = "capture.browser";
constexpr std::string_view kStartCode = "capture.browser_start";
constexpr std::string_view kStartMessage = "The web view runtime could not be started";
// Shared by the two setup calls of Handshake, not granted to each.
constexpr std::int64_t kSetupCallMs = 10000;
// How long Close waits for the browser to exit by itself before it kills it.
constexpr std::int64_t kExitGraceMs = 2000;
// A screencast picture of the largest page, PNG in base64, stays far below this; anything larger
// is a broken pipe, not a message.
constexpr std::size_t kMaxMessageBytes = std::size_t{256} << 20;

// The code is an errno value or 0. ECANCELED marks a launch given up for a stop, which Launch and
// Acquire treat differently from a failure.
Error StartError(std::uint32_t code = 0) {
  return Error(std::string(kStartCode), std::string(kStartMessage), code);
}

// The flags that keep a page nobody looks at rendering at full rate, and let media play.
std::vector<std::string> BrowserArguments(const BrowserLaunch& launch) {
  std::vector<std::string> argv = {
      launch.program,
      "--headless",
      "--remote-debugging-pipe",
      "--user-data-dir=" + launch.profile_folder,
      "--no-first-run",
      "--disable-backgrounding-occluded-windows",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--autoplay-policy=no-user-gesture-required",
  };
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
  argv.emplace_back("about:blank");
  return argv;
}

// Owns the browsers by profile folder. `holders` counts the handles given out by Acquire, not the
// copies made of each.
struct Registry {
  struct Entry {
    std::unique_ptr<DevToolsBrowser> browser;
    int holders = 0;
  };
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> browsers;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: holders may outlive main's statics
  return *registry;
}

// The last holder's release shuts the browser down under the registry's lock, so a new Acquire
// of the same folder waits until the old browser has let go of the profile.
void Release(const std::string& profile) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  const auto found = registry.browsers.find(profile);
  if (found == registry.browsers.end()) return;
  if (--found->second.holders > 0) return;
  std::unique_ptr<DevToolsBrowser> browser = std::move(found->second.browser);
  registry.browsers.erase(found);
  browser.reset();
}

}  // namespace

// Reads the digits after the first slash: "Chrome/120.0.1" gives 120, as parsing stops at the dot.
// No slash, no digits or a number too large for int gives 0.
int ChromiumMajorVersion(std::string_view product) {
  const std::size_t slash = product.find('/');
  if (slash == std::string_view::npos) return 0;
  const std::string_view version = product.substr(slash + 1);
  int major = 0;
  const auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), major);
  if (ec != std::errc() || major < 0) return 0;
  return major;
}

Result<std::unique_ptr<DevToolsInbox>> DevToolsInbox::Create() {
  auto notify = platform::EventFd::Create(kStartCode, kStartMessage);
  if (notify.failed()) return std::move(notify).error();
  return std::unique_ptr<DevToolsInbox>(new DevToolsInbox(std::move(notify).value()));
}

// Takes the oldest message, or returns false when there is none. `gone` is set either way, so
// messages queued before the browser went away can still be read.
bool DevToolsInbox::Pop(json* message, bool* gone) {
  std::lock_guard lock(mutex_);
  *gone = gone_;
  if (messages_.empty()) {
    // Reset only when the queue is empty, and under the lock, so a Push cannot slip in between and
    // lose its signal. Once gone, the descriptor stays readable and no waiter sleeps on it.
    if (!gone_) notify_.Reset();
    return false;
  }
  *message = std::move(messages_.front());
  messages_.pop_front();
  return true;
}

void DevToolsInbox::Push(json message) {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(message));
  notify_.Signal();
}

void DevToolsInbox::MarkGone() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  notify_.Signal();
}

// Waits for the reply with this id and passes messages without an id to `on_event`. Replies to
// other ids taken from the inbox meanwhile are dropped, so an inbox should have one awaited call
// at a time.
AwaitOutcome AwaitReply(DevToolsInbox& inbox, std::uint64_t id, std::int64_t deadline_ms, int stop_fd,
                        const std::function<void(const json&)>& on_event, json* reply) {
  // Send returns 0 when nothing was sent, so no reply can come.
  if (id == 0) return AwaitOutcome::kGone;
  for (;;) {
    json message;
    bool gone = false;
    while (inbox.Pop(&message, &gone)) {
      const auto found = message.find("id");
      if (found != message.end()) {
        if (found->is_number_unsigned() && found->get<std::uint64_t>() == id) {
          *reply = std::move(message);
          return AwaitOutcome::kReply;
        }
      } else if (on_event) {
        on_event(message);
      }
    }
    // Checked only after the queue is drained, so a reply that arrived just before the browser
    // ended still counts.
    if (gone) return AwaitOutcome::kGone;
    const std::int64_t left = deadline_ms - platform::MonotonicMilliseconds();
    if (left <= 0) return AwaitOutcome::kTimeout;
    std::array<pollfd, 2> fds{{{inbox.notify_fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}}};
    // A negative `stop_fd` leaves the second descriptor out of the poll. Other results of the poll
    // simply lead round the loop, where the inbox and the deadline are looked at again.
    const int ready = platform::PollFor(std::span(fds.data(), stop_fd >= 0 ? 2 : 1), left);
    if (ready > 0 && stop_fd >= 0 && fds[1].revents != 0) return AwaitOutcome::kStopped;
  }
}

// The registry lock is held through the whole launch, so two callers for the same folder share one
// browser instead of starting two on one profile. Callers for other folders wait as well.
Result<std::shared_ptr<DevToolsBrowser>> DevToolsBrowser::Acquire(const BrowserLaunch& launch, int stop_fd) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto found = registry.browsers.find(launch.profile_folder);
  if (found == registry.browsers.end()) {
    std::unique_ptr<DevToolsBrowser> browser(new DevToolsBrowser);
    if (Status launched = browser->Launch(launch, stop_fd); launched.failed()) {
      // A launch stopped on request is not a failure worth a warning.
      if (launched.error().win32 != ECANCELED) {
        LogWarn(kComponent, "browser_start_failed", "The browser could not be started",
                {{"error_code", launched.error().code}, {"win32", launched.error().win32}});
      }
      return std::move(launched).error();
    }
    found = registry.browsers.emplace(launch.profile_folder, Registry::Entry{std::move(browser), 0}).first;
  }
  ++found->second.holders;
  // The registry keeps ownership, and the deleter only gives the holder back through Release.
  return std::shared_ptr<DevToolsBrowser>(found->second.browser.get(),
                                          [profile = launch.profile_folder](DevToolsBrowser*) { Release(profile); });
}

// Starts the reader thread, waits until it has spawned the browser, then runs the handshake. The
// sockets are made first because the thread hands their child ends to the process.
Status DevToolsBrowser::Launch(const BrowserLaunch& launch, int stop_fd) {
  int command_pair[2];
  int events_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, command_pair) != 0) {
    return StartError(static_cast<std::uint32_t>(errno));
  }
  command_.reset(command_pair[0]);
  child_command_.reset(command_pair[1]);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, events_pair) != 0) {
    return StartError(static_cast<std::uint32_t>(errno));
  }
  events_.reset(events_pair[0]);
  child_events_.reset(events_pair[1]);

  // `launch` is captured by value because the thread outlives this call and its argument.
  auto thread = platform::StartThread("browser-pipe", [this, launch] { ReaderLoop(launch); });
  if (thread.failed()) return std::move(thread).error();
  reader_ = std::move(thread).value();
  {
    std::unique_lock lock(mutex_);
    spawn_done_.wait(lock, [this] { return spawn_finished_; });
    // The reader returns at once after a failed spawn, so the join is short.
    if (spawn_error_) {
      Error error = StartError(spawn_error_->win32);
      lock.unlock();
      reader_.join();
      return error;
    }
  }
  if (Status handshake = Handshake(launch.handshake_timeout_ms, stop_fd); handshake.failed()) {
    // A launch given up for a Stop ends at once: the browser has not opened anything to save.
    Close(handshake.error().win32 == ECANCELED ? 0 : kExitGraceMs);
    return handshake;
  }
  LogInfo(kComponent, "browser_started", "The browser for browser sources started",
          {{"pid", pid_}, {"major_version", major_version_}});
  return {};
}

// Checks the version within `timeout_ms`, then applies the two browser-wide settings. The inbox is
// local, so a path that leaves a call unanswered unregisters it first; an answered call has
// already left pending_.
Status DevToolsBrowser::Handshake(std::int64_t timeout_ms, int stop_fd) {
  QUARNELO_ASSIGN_OR_RETURN(std::unique_ptr<DevToolsInbox> inbox, DevToolsInbox::Create());
  const std::int64_t deadline = platform::MonotonicMilliseconds() + timeout_ms;
  json reply;
  const AwaitOutcome outcome =
      AwaitReply(*inbox, Send(inbox.get(), "Browser.getVersion", json::object()), deadline, stop_fd, {}, &reply);
  if (outcome != AwaitOutcome::kReply) {
    Unregister({}, inbox.get());
    return StartError(outcome == AwaitOutcome::kTimeout ? ETIMEDOUT
                      : outcome == AwaitOutcome::kStopped ? ECANCELED
                                                          : 0);
  }
  // A missing member reads as null here, so an error reply gives version 0.
  const json& product = reply["result"]["product"];
  major_version_ = product.is_string() ? ChromiumMajorVersion(product.get<std::string>()) : 0;
  if (major_version_ < kMinimumChromiumMajor) return StartError();
  // Pages never download into the profile, and pop-ups are seen so they can be closed.
  const std::int64_t setup_deadline = platform::MonotonicMilliseconds() + kSetupCallMs;
  for (const auto& [method, params] :
       {std::pair{"Browser.setDownloadBehavior", json{{"behavior", "deny"}}},
        std::pair{"Target.setDiscoverTargets", json{{"discover", true}}}}) {
    const AwaitOutcome setup = AwaitReply(*inbox, Send(inbox.get(), method, params), setup_deadline, stop_fd, {}, &reply);
    if (setup != AwaitOutcome::kReply || reply.contains("error")) {
      Unregister({}, inbox.get());
      return StartError(setup == AwaitOutcome::kStopped ? ECANCELED : 0);
    }
  }
  return {};
}

// Runs on the reader thread: spawns the browser, reports the outcome to Launch, then reads
// messages until the stream ends.
void DevToolsBrowser::ReaderLoop(const BrowserLaunch& launch) {
  {
    platform::SpawnRequest request;
    request.path = launch.program;
    request.argv = BrowserArguments(launch);
    request.env = platform::EnvironmentWithout({});
    request.descriptors = {child_command_.get(), child_events_.get()};
    request.parent_death_signal = SIGKILL;
    auto quiet = platform::OpenFile("/dev/null", O_WRONLY, 0, kStartCode, kStartMessage);
    if (quiet.ok()) request.standard_error = quiet->get();
    auto spawned = platform::SpawnProcess(request);
    // The browser has its own copies by now. While this process kept the event end open, read
    // would never report the end of the stream.
    child_command_.reset();
    child_events_.reset();
    std::lock_guard lock(mutex_);
    spawn_finished_ = true;
    if (spawned.failed()) {
      spawn_error_ = std::move(spawned).error();
      gone_ = true;
    } else {
      pid_ = spawned->pid;
      pidfd_ = std::move(spawned->pidfd);
    }
    spawn_done_.notify_all();
    if (spawn_error_) return;
  }
  // This thread stays until the browser's output ends: the browser's death signal is tied to it.
  std::string buffer;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t n = platform::RetryEintr([&] { return ::read(events_.get(), chunk.data(), chunk.size()); });
    // Zero is the end of the stream, which also follows the shutdown in Close.
    if (n <= 0) break;
    // The bytes already held contain no terminator, so the search starts at the new ones. With
    // "ab" held and "c\0de\0f" read, "abc" and "de" are routed and "f" stays for the next read.
    std::size_t scanned = buffer.size();
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t begin = 0;
    for (std::size_t end = buffer.find('\0', scanned); end != std::string::npos; end = buffer.find('\0', begin)) {
      Route(std::string_view(buffer).substr(begin, end - begin));
      begin = end + 1;
    }
    buffer.erase(0, begin);
    // Only the unfinished message is left in the buffer here, so the limit applies to a single
    // message.
    if (buffer.size() > kMaxMessageBytes) break;
  }
  MarkAllGone();
}

// Delivers one message to the inbox that waits for it. Text that does not parse, replies nobody
// waits for and events of unknown sessions are dropped.
void DevToolsBrowser::Route(std::string_view text) {
  std::optional<json> message = ParseDevToolsMessage(text);
  if (!message) return;
  const DevToolsAddress address = AddressOf(*message);
  if (address.kind == DevToolsAddress::Kind::kNowhere) return;
  // Handled before the lock is taken, because HandleBrowserEvent calls Send, which locks mutex_
  // itself.
  if (address.kind == DevToolsAddress::Kind::kBrowser) {
    HandleBrowserEvent(*message);
    return;
  }
  std::lock_guard lock(mutex_);
  DevToolsInbox* target = nullptr;
  if (address.kind == DevToolsAddress::Kind::kReply) {
    const auto found = pending_.find(address.id);
    if (found == pending_.end()) return;
    target = found->second;
    // An id is answered once, so its entry goes with the reply.
    pending_.erase(found);
  } else {
    const auto found = sessions_.find(address.session);
    if (found == sessions_.end()) return;
    target = found->second;
  }
  // Pushed under the lock, so an inbox being unregistered is never written after it.
  target->Push(std::move(*message));
}

void DevToolsBrowser::HandleBrowserEvent(const json& message) {
  const std::string target = PopUpToClose(message);
  // With no inbox given, the id is not kept in pending_ and Route drops the reply.
  if (!target.empty()) Send(nullptr, "Target.closeTarget", {{"targetId", target}});
}

// Returns the id of the call, or 0 when the browser is gone or the write failed. A null `reply_to`
// means that the reply is not wanted.
std::uint64_t DevToolsBrowser::Send(DevToolsInbox* reply_to, std::string_view method, json params,
                                    std::string_view session) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (gone_ || !command_) return 0;
    id = next_id_++;
    // Entered before the write, since the reader thread may route the reply before this method
    // returns.
    if (reply_to != nullptr) pending_[id] = reply_to;
  }
  json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  // Invalid UTF-8 is replaced, where the default handler would throw.
  std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  text.push_back('\0');
  // Keeps messages from different threads from mixing in the stream. mutex_ may be taken while
  // this lock is held, as below, but this lock must not be awaited while holding mutex_.
  std::lock_guard write_lock(write_mutex_);
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  while (!rest.empty()) {
    // Close may have reset the pipe since the first check, so it is tested again under the write
    // lock.
    const std::int64_t sent = command_ ? platform::SendSome(command_.get(), rest) : -1;
    if (sent <= 0) {
      std::lock_guard lock(mutex_);
      pending_.erase(id);
      return 0;
    }
    rest = rest.subspan(static_cast<std::size_t>(sent));
  }
  return id;
}

void DevToolsBrowser::Register(const std::string& session, DevToolsInbox* inbox) {
  std::lock_guard lock(mutex_);
  // MarkAllGone has already run and would not reach this inbox, so it is told here.
  if (gone_) {
    inbox->MarkGone();
    return;
  }
  sessions_[session] = inbox;
}

// After this returns, Route can no longer push to the inbox. An empty session serves callers that
// only sent calls, as in Handshake.
void DevToolsBrowser::Unregister(const std::string& session, DevToolsInbox* inbox) {
  std::lock_guard lock(mutex_);
  // The session may have been registered again with another inbox, which must keep its entry.
  if (const auto found = sessions_.find(session); found != sessions_.end() && found->second == inbox) {
    sessions_.erase(found);
  }
  std::erase_if(pending_, [inbox](const auto& entry) { return entry.second == inbox; });
}

bool DevToolsBrowser::gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

void DevToolsBrowser::MarkAllGone() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  // Wakes those waiting for a reply as well as those listening to a session; an inbox in both maps
  // is marked twice, which changes nothing.
  for (auto& [id, inbox] : pending_) inbox->MarkGone();
  for (auto& [session, inbox] : sessions_) inbox->MarkGone();
  pending_.clear();
}

// Ends the browser in order: close the command pipe, wait, kill, join the reader, reap. It may run
// twice, as after a failed handshake and again in the destructor; the second run finds no process
// and no thread left.
void DevToolsBrowser::Close(std::int64_t exit_grace_ms) {
  {
    // Both locks are taken together, without risk of deadlock with Send, which takes mutex_ while
    // holding write_mutex_.
    std::scoped_lock lock(mutex_, write_mutex_);
    // Closing its command pipe asks the browser to exit by itself.
    command_.reset();
  }
  if (pidfd_) {
    pollfd exited{pidfd_.get(), POLLIN, 0};
    // A grace of 0 skips the wait and goes straight to the kill; a poll result of 0 means that the
    // time ran out.
    if (exit_grace_ms > 0 && platform::PollFor(std::span(&exited, 1), exit_grace_ms) == 0) {
      LogWarn(kComponent, "browser_killed", "The browser did not exit in time and was killed", {{"pid", pid_}});
    }
    // Its helpers share its process group; the group is still ours while the browser is unreaped.
    ::kill(-pid_, SIGKILL);
    platform::SignalChild(pidfd_.get(), SIGKILL);
  }
  // Wakes the reader from a blocking read even if some process still holds the other end, so the
  // join cannot hang on it.
  if (events_) ::shutdown(events_.get(), SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  // Reaped last, because the process id used for the group kill above could be reused once the
  // browser is reaped.
  if (pidfd_) {
    (void)platform::ReapChild(pidfd_.get(), true);
    pidfd_.reset();
  }
}

DevToolsBrowser::~DevToolsBrowser() { Close(kExitGraceMs); }

std::optional<json> ParseDevToolsMessage(std::string_view text) {
  std::optional<json> message = ParseBoundedJson(text);
  if (!message || !message->is_object()) return std::nullopt;
  return message;
}

// Decides by the members present. The id is looked at first, since a reply to a session call
// carries a sessionId too and must go to the caller that waits for it.
DevToolsAddress AddressOf(const json& message) {
  DevToolsAddress address;
  if (const auto id = message.find("id"); id != message.end()) {
    // An id of another type leaves the address at its default kind rather than being taken for an
    // event.
    if (id->is_number_unsigned()) {
      address.kind = DevToolsAddress::Kind::kReply;
      address.id = id->get<std::uint64_t>();
    }
  } else if (const auto session = message.find("sessionId"); session != message.end()) {
    if (session->is_string()) {
      address.kind = DevToolsAddress::Kind::kSession;
      address.session = session->get<std::string>();
    }
  } else {
    address.kind = DevToolsAddress::Kind::kBrowser;
  }
  return address;
}

// Returns the target id of a newly created page that another page opened, and an empty text for
// any other message.
std::string PopUpToClose(const json& message) {
  // Read in place: a member of another type than the browser sends counts as absent.
  auto text = [](const json* object, const char* key) -> std::string {
    if (object == nullptr || !object->is_object()) return {};
    const auto found = object->find(key);
    return found != object->end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  auto member = [](const json* object, const char* key) -> const json* {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
  };
  if (text(&message, "method") != "Target.targetCreated") return {};
  const json* info = member(member(&message, "params"), "targetInfo");
  // Only a target opened by another has an openerId, so the pages this program creates itself are
  // not closed.
  if (text(info, "openerId").empty() || text(info, "type") != "page") return {};
  return text(info, "targetId");
}

}  // namespace quarnelo::capture
