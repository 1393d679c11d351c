/*
 * Connects to a local X server and reads its replies without handing control to a blocking XCB
 * reply wait. Connection::Open resolves the display name, connects the Unix socket itself, looks
 * up the cookie, then lets XCB do its blocking set-up while a watchdog thread stands ready to shut
 * the socket down. InternAtom, ReadMonitors and OutputEdidName send a request and pass its
 * sequence number to AwaitRaw, which polls for the answer. A timeout there sets timed_out_, which
 * nothing clears, so later waits on that connection give up at once.
 */
#include "platform/x11.h"

#include <xcb/xcbext.h>

#include <X11/Xauth.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/posix.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"

namespace quarnelo::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

Error NoDisplay() { return Win32Error(ENOENT, "x11.no_display", "No local X display is available"); }

// The socket to connect to, the display number for the cookie lookup and the index of the wanted
// screen.
struct ParsedDisplay {
  std::string socket_path;  // "/tmp/.X11-unix/X<n>" or the given path
  int display = 0;
  int screen = 0;
};

// For ":1.2" the host is empty, so the path is /tmp/.X11-unix/X1 and the screen is 2; a name such
// as "example:0" has a remote host and gives nullopt.
std::optional<ParsedDisplay> ParseDisplay(std::string_view name) {
  const std::string text(name);
  char* host = nullptr;
  ParsedDisplay parsed;
  if (xcb_parse_display(text.c_str(), &host, &parsed.display, &parsed.screen) == 0) return std::nullopt;
  // XCB allocates the host text with malloc, so it is copied and freed before any branch below
  // returns.
  const std::string host_text = host != nullptr ? host : "";
  std::free(host);
  if (!host_text.empty() && host_text.front() == '/') {
    parsed.socket_path = host_text;  // a socket path given in full
  } else if (host_text.empty() || host_text == "unix") {
    parsed.socket_path = "/tmp/.X11-unix/X" + std::to_string(parsed.display);
  } else {
    return std::nullopt;
  }
  return parsed;
}

// Connects a non-blocking Unix stream socket to `path`, abstract name first, waiting until
// `deadline` for a full backlog to make room.
Result<UniqueFd> ConnectSocket(const std::string& path, Clock::time_point deadline) {
  // Later failures overwrite this, so the caller sees the error of the socket file, which is tried
  // last. ENOENT remains when the path is too long for both forms.
  Error last = Win32Error(ENOENT, "x11.connect", "The X display could not be reached");
  for (const bool abstract : {true, false}) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return LastWin32Error("x11.connect", "The X display could not be reached");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    // On Linux sun_path holds 108 bytes: a 107-byte path is skipped as an abstract name (107 + 1)
    // but still fits as a file path with its terminating zero.
    if (path.size() + offset >= sizeof address.sun_path) continue;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    // An abstract name begins with a zero byte and has an exact length, since a trailing zero
    // would become part of the name; a file path counts its terminator. On Linux the 17-byte
    // /tmp/.X11-unix/X0 gives 20 either way: 2 + 1 + 17 or 2 + 0 + 17 + 1.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                               (abstract ? 0 : 1));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
    if (errno == EAGAIN || errno == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      int error = 0;
      socklen_t size = sizeof error;
      if (RetryEintr([&] { return ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))); }) == 1 &&
          ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
        return fd;
      }
      last = Win32Error(error != 0 ? static_cast<std::uint32_t>(error) : ETIMEDOUT, "x11.connect",
                        "The X display could not be reached");
      continue;
    }
    last = LastWin32Error("x11.connect", "The X display could not be reached");
  }
  return last;
}

// The MIT-MAGIC-COOKIE-1 entry of the user's authority file for this local display, if any.
struct Authority {
  Xauth* entry = nullptr;
  ~Authority() {
    if (entry != nullptr) XauDisposeAuth(entry);
  }
};

void FindAuthority(int display, Authority* authority) {
  // gethostname may leave a cut name unterminated; the zeroed last byte, kept out of its reach,
  // bounds strlen below.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return;
  const std::string number = std::to_string(display);
  char type[] = "MIT-MAGIC-COOKIE-1";
  char* types[] = {type};
  int lengths[] = {static_cast<int>(sizeof type - 1)};
  authority->entry = XauGetBestAuthByAddr(FamilyLocal, static_cast<unsigned short>(std::strlen(host)), host,
                                          static_cast<unsigned short>(number.size()), number.c_str(), 1,
                                          types, lengths);
}

// Shuts the socket down when the set-up outlives the deadline, which makes XCB's blocking read
// of the set-up reply return.
class SetupWatchdog {
 public:
  SetupWatchdog(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  // After a successful Start, Finish must run before the object is destroyed: destroying a
  // joinable std::thread terminates the process.
  Status Start() {
    auto thread = StartThread("x11-connect", [this] { Run(); });
    if (thread.failed()) return std::move(thread).error();
    thread_ = std::move(thread).value();
    return {};
  }
  // Returns true when the deadline fired.
  bool Finish() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so the wake cannot fall between the watchdog's test of done_ and its
      // sleep.
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    // wait_until returns the predicate's value, so false means the deadline passed with done_
    // still unset. If Finish came first, the socket is left alone.
    if (!wake_.wait_until(lock, deadline_, [this] { return done_; })) {
      fired_ = true;
      ::shutdown(fd_, SHUT_RDWR);
    }
  }
  int fd_;
  Clock::time_point deadline_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;   // guarded by mutex_
  bool fired_ = false;  // written by the watchdog before join
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(std::string_view display,
                                                     std::chrono::milliseconds deadline) {
  std::string name(display);
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') return NoDisplay();
    name = env;
  }
  const auto parsed = ParseDisplay(name);
  if (!parsed) return NoDisplay();
  // One point in time bounds the socket connect and the set-up together; the duration itself is
  // kept for the later waits, which each start afresh.
  const Clock::time_point until = Clock::now() + deadline;
  QUARNELO_ASSIGN_OR_RETURN(UniqueFd fd, ConnectSocket(parsed->socket_path, until));

  Authority authority;
  FindAuthority(parsed->display, &authority);
  // Borrows the pointers of authority.entry, so authority must outlive xcb_connect_to_fd. Without
  // an entry a null pointer is passed and no authorization is sent.
  xcb_auth_info_t auth{};
  if (authority.entry != nullptr) {
    auth.namelen = authority.entry->name_length;
    auth.name = authority.entry->name;
    auth.datalen = authority.entry->data_length;
    auth.data = authority.entry->data;
  }
  SetupWatchdog watchdog(fd.get(), until);
  QUARNELO_TRY(watchdog.Start());
  // XCB owns the descriptor from here on and closes it in xcb_disconnect.
  xcb_connection_t* connection =
      xcb_connect_to_fd(fd.release(), authority.entry != nullptr ? &auth : nullptr);
  // The watchdog knows only the descriptor's number, so it must be joined before xcb_disconnect
  // closes it; a later shutdown could hit another socket given the same number.
  const bool fired = watchdog.Finish();
  // XCB reports a failed connect through an error state, not a null pointer, and the object must
  // still be disconnected.
  const int error = xcb_connection_has_error(connection);
  if (error != 0) {
    xcb_disconnect(connection);
    if (fired) return Win32Error(ETIMEDOUT, "x11.timeout", "The X display did not answer in time");
    return Error("x11.setup", "The X display refused the connection", static_cast<std::uint32_t>(error));
  }
  const xcb_setup_t* setup = xcb_get_setup(connection);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  // With two screens and screen 2 wanted, rem goes 2, 1, 0 and the display is reported as absent.
  for (int i = 0; i < parsed->screen && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0) {
    xcb_disconnect(connection);
    return NoDisplay();
  }
  // screens.data points into the set-up data that XCB owns, so it is valid until the destructor
  // disconnects.
  return std::unique_ptr<Connection>(new Connection(connection, screens.data, deadline));
}

Connection::~Connection() { xcb_disconnect(connection_); }

bool Connection::broken() const { return timed_out_ || xcb_connection_has_error(connection_) != 0; }

// Asks XCB for the reply without blocking, then sleeps on the socket for the time left, and
// repeats. The caller owns the returned memory.
void* Connection::AwaitRaw(unsigned int sequence) {
  if (broken()) return nullptr;
  // The request may still sit in XCB's output buffer; unsent, it would never be answered.
  xcb_flush(connection_);
  const Clock::time_point until = Clock::now() + deadline_;
  while (true) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Nonzero means the request is settled: an error answer leaves reply null and does not break
    // the connection.
    if (xcb_poll_for_reply(connection_, sequence, &reply, &error) != 0) {
      std::free(error);
      return reply;
    }
    if (xcb_connection_has_error(connection_) != 0) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
    // The time left is tested first because poll takes a negative timeout as "wait forever"; less
    // than one whole millisecond rounds to 0 and counts as passed.
    if (left.count() <= 0 ||
        RetryEintr([&] { return ::poll(&p, 1, static_cast<int>(left.count())); }) == 0) {
      timed_out_ = true;
      return nullptr;
    }
  }
}

xcb_atom_t Connection::InternAtom(std::string_view name) {
  const auto cookie = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data());
  auto reply = Await<xcb_intern_atom_reply_t>(cookie.sequence);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

Result<std::vector<Monitor>> ReadMonitors(Connection& connection) {
  const Error failure("x11.randr", "The display layout could not be read");
  xcb_connection_t* c = connection.get();
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_randr_id);
  if (extension == nullptr || extension->present == 0) return failure;
  auto version = connection.Await<xcb_randr_query_version_reply_t>(xcb_randr_query_version(c, 1, 5).sequence);
  // Version 1.4 is refused, 1.5 and 1.6 pass.
  if (!version || (version->major_version == 1 && version->minor_version < 5)) return failure;
  auto reply = connection.Await<xcb_randr_get_monitors_reply_t>(
      xcb_randr_get_monitors(c, connection.root(), 1).sequence);
  if (!reply) return failure;

  std::vector<Monitor> monitors;
  std::vector<unsigned int> names;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* info = it.data;
    Monitor monitor;
    monitor.primary = info->primary != 0;
    monitor.x = info->x;
    monitor.y = info->y;
    monitor.width = info->width;
    monitor.height = info->height;
    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
    // Copied because the list lies inside reply, which is freed on return.
    monitor.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(info));
    // The name requests all go out before the first is awaited, so the names share roughly one
    // round trip instead of costing one per monitor.
    names.push_back(xcb_get_atom_name(c, info->name).sequence);
    monitors.push_back(std::move(monitor));
  }
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    auto name = connection.Await<xcb_get_atom_name_reply_t>(names[i]);
    // A monitor whose name cannot be had stays in the list with an empty name.
    if (name) {
      monitors[i].name.assign(xcb_get_atom_name_name(name.get()),
                              static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
    }
  }
  return monitors;
}

// A 128-byte block has descriptors at 54, 72, 90 and 108, the last ending at 126; a block cut to
// 100 bytes has only the first two examined. The first name descriptor decides the result.
std::string EdidMonitorName(const std::uint8_t* edid, std::size_t size) {
  // Four 18-byte descriptors from offset 54; a display descriptor starts with three zero bytes,
  // then its tag (0xFC: monitor name), a zero, then 13 bytes of text.
  for (std::size_t offset = 54; offset + 18 <= size && offset <= 108; offset += 18) {
    const std::uint8_t* d = edid + offset;
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xFC) continue;
    std::string name(reinterpret_cast<const char*>(d + 5), 13);
    // "Panel 7", a line feed and five spaces become "Panel 7"; a name that fills all 13 bytes has
    // no line feed, and substr then keeps it whole.
    name = name.substr(0, name.find('\n'));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
    return name;
  }
  return {};
}

std::string OutputEdidName(Connection& connection, xcb_randr_output_t output) {
  const xcb_atom_t edid = connection.InternAtom("EDID");
  if (edid == XCB_ATOM_NONE) return {};
  // The length is in 4-byte units, so 64 asks for up to 256 bytes.
  auto reply = connection.Await<xcb_randr_get_output_property_reply_t>(
      xcb_randr_get_output_property(connection.get(), output, edid, XCB_ATOM_ANY, 0, 64, 0, 0).sequence);
  // A property the output lacks comes back with format 0; format 8 means the data length below
  // counts bytes.
  if (!reply || reply->format != 8) return {};
  return EdidMonitorName(xcb_randr_get_output_property_data(reply.get()),
                         static_cast<std::size_t>(xcb_randr_get_output_property_data_length(reply.get())));
}

}  // namespace quarnelo::platform::x11
