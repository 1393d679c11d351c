/*
 * Gives tests a private X server and a client that sets up windows, properties and monitors on it.
 * Start launches Xvfb, learns from a pipe which display number it chose, and returns an owner
 * whose destructor stops it. An XClient then connects to that display by name. Many of its calls
 * only queue a request, so a test that needs the effects seen elsewhere calls Sync afterwards.
 */
#include "support/xvfb.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <xcb/xcbext.h>
#include <cstring>

extern char** environ;

namespace quarnelo::test {

// Each failure is also recorded as a GoogleTest failure, so a null result already explains itself
// in the test's report.
std::unique_ptr<Xvfb> Xvfb::Start(int width, int height) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return nullptr;
  }
  // The child inherits the write end under the same number, so the number can be passed as text;
  // the pipe is made without close-on-exec for this reason.
  const std::string fd_text = std::to_string(fds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // With -displayfd the server picks a free display itself, so parallel tests do not compete for a
  // number. -noreset keeps its state when the last client disconnects.
  const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-nolisten", "tcp", "-screen", "0",
                        screen.c_str(), "-noreset", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The spawn functions return the error number instead of setting errno, hence strerror(rc)
  // below.
  const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "Xvfb could not start: " << std::strerror(rc);
    return nullptr;
  }
  // Xvfb compiles its keymap with a child program before it reports: on a loaded machine that
  // takes seconds.
  std::string number;
  bool ended = false;
  pollfd p{fds[0], POLLIN, 0};
  // The number may arrive in pieces, so reading goes on until the newline. The 60 s limit applies
  // to each poll, not to the whole wait.
  while (number.find('\n') == std::string::npos && ::poll(&p, 1, 60'000) == 1) {
    char buffer[16];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    // End of file shows up here when the server dies early, because the parent has closed its own
    // copy of the write end.
    if (n <= 0) {
      ended = true;
      break;
    }
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // "99\n" becomes ":99". The owner is built before the newline check so that the failure return
  // below also stops and reaps the process.
  std::unique_ptr<Xvfb> server(new Xvfb(pid, std::string(1, ':').append(number, 0, number.find('\n'))));
  if (number.find('\n') == std::string::npos) {
    ADD_FAILURE() << (ended ? "Xvfb ended without reporting its display" : "Xvfb did not report its display");
    return nullptr;
  }
  return server;
}

// SIGTERM lets the server remove its lock file and socket; the wait then blocks until it has
// exited and leaves no zombie.
Xvfb::~Xvfb() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

XClient::XClient(const std::string& display) {
  int screen = 0;
  connection_ = xcb_connect(display.c_str(), &screen);
  // xcb_connect returns an object even on failure, and that object must still be released, which
  // the destructor does. The setup data is not read in that case.
  if (xcb_connection_has_error(connection_) != 0) return;
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

XClient::~XClient() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

// Waits for a server round trip. The zero argument asks for the atom to be created when it does
// not exist; a failed request gives XCB_ATOM_NONE.
xcb_atom_t XClient::Atom(std::string_view name) {
  auto* reply = xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

// The window starts unmapped, and the id is chosen on the client side, so it can be used in
// further requests without waiting for the server.
xcb_window_t XClient::CreateWindow(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height) {
  const xcb_window_t window = xcb_generate_id(connection_);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, x, y, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  return window;
}

void XClient::Map(xcb_window_t window) { xcb_map_window(connection_, window); }

// `count` is in items of `format` bits, not bytes: three atoms at format 32 are count 3, 12 bytes.
// Any earlier value is replaced.
void XClient::SetProperty(xcb_window_t window, std::string_view property, xcb_atom_t type,
                          std::uint8_t format, const void* data, std::uint32_t count) {
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, Atom(property), type, format, count, data);
}

// An empty list leaves the property present with no items, unlike DeleteProperty.
void XClient::SetAtoms(xcb_window_t window, std::string_view property, const std::vector<std::string>& atoms) {
  std::vector<xcb_atom_t> values;
  for (const std::string& name : atoms) values.push_back(Atom(name));
  SetProperty(window, property, XCB_ATOM_ATOM, 32, values.data(), static_cast<std::uint32_t>(values.size()));
}

void XClient::SetCardinal(xcb_window_t window, std::string_view property, std::uint32_t value) {
  // Pointing at the parameter is fine, as xcb has copied or written the data before the call
  // returns.
  SetProperty(window, property, XCB_ATOM_CARDINAL, 32, &value, 1);
}

void XClient::SetWindows(xcb_window_t window, std::string_view property, const std::vector<xcb_window_t>& windows) {
  SetProperty(window, property, XCB_ATOM_WINDOW, 32, windows.data(), static_cast<std::uint32_t>(windows.size()));
}

void XClient::DeleteProperty(xcb_window_t window, std::string_view property) {
  xcb_delete_property(connection_, window, Atom(property));
}

void XClient::AddMonitor(std::string_view name, std::int16_t x, std::int16_t y, std::uint16_t width,
                         std::uint16_t height, bool primary) {
  // RRSetMonitor: 4-byte header, window, then MONITORINFO (name, primary, automatic, output
  // count, x, y, width, height, width and height in millimetres) without outputs.
  std::uint8_t request[32] = {};
  const xcb_window_t window = root_;
  const xcb_atom_t atom = Atom(name);
  const std::uint16_t outputs = 0;
  // Four pixels per millimetre: a width of 1920 is reported as 480 mm.
  const std::uint32_t millimetres[2] = {static_cast<std::uint32_t>(width) / 4, static_cast<std::uint32_t>(height) / 4};
  std::memcpy(request + 4, &window, 4);
  std::memcpy(request + 8, &atom, 4);
  request[12] = primary ? 1 : 0;
  request[13] = 0;
  std::memcpy(request + 14, &outputs, 2);
  std::memcpy(request + 16, &x, 2);
  std::memcpy(request + 18, &y, 2);
  std::memcpy(request + 20, &width, 2);
  std::memcpy(request + 22, &height, 2);
  std::memcpy(request + 24, millimetres, 8);
  // xcb_send_request uses the two entries before the vector it is given, so the request sits in
  // the third and the first two must exist.
  iovec parts[3] = {};
  parts[2].iov_base = request;
  parts[2].iov_len = sizeof request;
  // One part, the RandR extension, its request code, and a last 1 marking a request without reply.
  xcb_protocol_request_t header{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  xcb_send_request(connection_, 0, &parts[2], &header);
  Sync();
}

// Returns 0 when the server reports no output or the request fails. The output list lies inside
// the reply, so the id is copied out before the free.
xcb_randr_output_t XClient::FirstOutput() {
  auto* reply = xcb_randr_get_screen_resources_current_reply(
      connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr);
  xcb_randr_output_t output = 0;
  if (reply != nullptr && xcb_randr_get_screen_resources_current_outputs_length(reply) > 0) {
    output = xcb_randr_get_screen_resources_current_outputs(reply)[0];
  }
  std::free(reply);
  return output;
}

void XClient::SetOutputProperty(xcb_randr_output_t output, std::string_view property,
                                const std::vector<std::uint8_t>& bytes) {
  xcb_randr_change_output_property(connection_, output, Atom(property), XCB_ATOM_INTEGER, 8,
                                   XCB_PROP_MODE_REPLACE, static_cast<std::uint32_t>(bytes.size()), bytes.data());
  Sync();
}

// The focus itself is of no interest. The server handles one connection's requests in order, so
// once this reply is back, all requests queued before it have been processed.
void XClient::Sync() {
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace quarnelo::test
