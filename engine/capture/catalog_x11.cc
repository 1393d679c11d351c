// The display, window and game sections of the catalog, read over one X connection with the
// requests of each stage sent together before any reply is awaited.
#include <linux/limits.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "capture/catalog_internal.h"
#include "core/text.h"
#include "platform/x11.h"

namespace quarnelo::capture::internal {
namespace {

namespace x11 = platform::x11;

// Properties are read up to 4 KiB (1,024 32-bit units).
constexpr std::uint32_t kPropertyLongs = 1024;
// A window is listed only when both sides reach this, so 32 x 32 stays and 31 x 400 is dropped.
constexpr std::uint16_t kMinClientSide = 32;
// The ICCCM value of the first item of WM_STATE for a minimised window.
constexpr std::uint32_t kIconicState = 3;
// The value _NET_WM_DESKTOP holds for a window shown on every desktop.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;

// Each enumerator indexes both kAtomNames and Atoms::value, so the order here and the order of the
// names must match. A new atom goes before kAtomCount with its name at the same position; without
// one, InternAtoms would take the length of a null pointer.
enum Atom : std::size_t {
  kClientListStacking,
  kCurrentDesktop,
  kWmState,
  kNetWmState,
  kNetWmStateHidden,
  kWindowType,
  kWindowTypeNormal,
  kWindowTypeDialog,
  kWmDesktop,
  kNetWmName,
  kUtf8String,
  kNetWmPid,
  kAtomCount,
};
constexpr const char* kAtomNames[kAtomCount] = {
    "_NET_CLIENT_LIST_STACKING", "_NET_CURRENT_DESKTOP", "WM_STATE",
    "_NET_WM_STATE",             "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_DESKTOP",
    "_NET_WM_NAME",              "UTF8_STRING",          "_NET_WM_PID"};

struct Atoms {
  xcb_atom_t value[kAtomCount] = {};
  xcb_atom_t operator[](Atom a) const { return value[a]; }
};

// Sends every request in the first loop and awaits in the second, so the atoms cost about one
// round trip instead of one each.
Atoms InternAtoms(x11::Connection& connection) {
  unsigned int sequences[kAtomCount];
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    // The 0 is only_if_exists: the server creates a name nobody has interned yet, rather than
    // answering None.
    sequences[i] = xcb_intern_atom(connection.get(), 0, static_cast<std::uint16_t>(std::char_traits<char>::length(kAtomNames[i])),
                                   kAtomNames[i])
                       .sequence;
  }
  Atoms atoms;
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    auto reply = connection.Await<xcb_intern_atom_reply_t>(sequences[i]);
    // A failed request becomes None, which Contains refuses to match.
    atoms.value[i] = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
  return atoms;
}

// Returns the sequence number to await later. The property is not deleted by the read, and when
// its type differs from `type` the server sends no value bytes, so Items32 and Bytes8 give an
// empty result.
unsigned int RequestProperty(x11::Connection& connection, xcb_window_t window, xcb_atom_t property,
                             xcb_atom_t type) {
  return xcb_get_property(connection.get(), 0, window, property, type, 0, kPropertyLongs).sequence;
}

// The 32-bit items of a property reply of format 32 (none for another format or no reply).
std::vector<std::uint32_t> Items32(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->format != 32) return {};
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
  // The value length is in bytes, so 12 bytes make 3 items.
  return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(reply) / 4);
}

// The value of a format 8 property. It carries no terminating zero, so the length has to come from
// the reply.
std::string Bytes8(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply)));
}

// Every Latin-1 byte is its own code point, so one from 0x80 up becomes two UTF-8 bytes: 0xE9
// gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The file name of /proc/<pid>/exe; empty when it cannot be read.
std::string ProcessFileName(std::uint32_t pid) {
  // ListedWindow uses 0 for a window whose process is unknown.
  if (pid == 0) return {};
  char target[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  // readlink adds no terminator and cuts a long target silently, so a completely filled buffer is
  // treated as cut and refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
  std::string path(target, static_cast<std::size_t>(n));
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  return MakeValidUtf8(path.substr(path.find_last_of('/') + 1));
}

// Puts the first primary monitor at the front of `out` and appends the others in the order they
// were read. When the monitors cannot be read, `out` stays as it was.
void EnumerateDisplays(x11::Connection& connection, std::vector<CaptureCatalogEntry>* out) {
  auto monitors = x11::ReadMonitors(connection);
  if (monitors.failed()) return;
  const bool any_primary = std::any_of(monitors->begin(), monitors->end(),
                                       [](const x11::Monitor& m) { return m.primary; });
  std::size_t inserted_primary = 0;
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    const x11::Monitor& monitor = (*monitors)[i];
    const std::string name = MakeValidUtf8(monitor.name);
    if (name.empty()) continue;
    // When no monitor carries the primary flag, the first one read stands in for it.
    const bool primary = any_primary ? monitor.primary : i == 0;
    CaptureCatalogEntry entry;
    entry.kind = kSourceKindMonitor;
    // The id is built from the monitor name, while the EDID name below serves only as the label
    // shown.
    entry.source_id = FormatCaptureSourceId(kSourceKindMonitor, name);
    entry.width = monitor.width;
    entry.height = monitor.height;
    entry.available = true;
    const std::string edid_name =
        monitor.outputs.empty() ? std::string() : x11::OutputEdidName(connection, monitor.outputs.front());
    entry.display_name = TruncateDisplayName(edid_name.empty() ? name : edid_name);
    entry.detail = std::string(primary ? "Primary, " : "") + std::to_string(monitor.width) + "x" +
                   std::to_string(monitor.height);
    // Only one entry goes to the front; a further monitor flagged primary is appended in its turn,
    // still with "Primary" in its detail.
    if (primary && inserted_primary == 0) {
      out->insert(out->begin(), std::move(entry));
      inserted_primary = 1;
    } else {
      out->push_back(std::move(entry));
    }
  }
}

// Top-level windows, top first: the window manager's stacking list reversed, else the root's
// children (bottom to top) reversed.
std::vector<xcb_window_t> TopLevelWindows(x11::Connection& connection, const Atoms& atoms,
                                          std::optional<std::uint32_t>* current_desktop) {
  // The window tree is requested along with the stacking list, before it is known whether it will
  // be needed, to save a second round trip.
  const unsigned int stacking = RequestProperty(connection, connection.root(), atoms[kClientListStacking], XCB_ATOM_WINDOW);
  const unsigned int desktop = RequestProperty(connection, connection.root(), atoms[kCurrentDesktop], XCB_ATOM_CARDINAL);
  const unsigned int tree = xcb_query_tree(connection.get(), connection.root()).sequence;
  auto stacking_reply = connection.Await<xcb_get_property_reply_t>(stacking);
  auto desktop_reply = connection.Await<xcb_get_property_reply_t>(desktop);
  auto tree_reply = connection.Await<xcb_query_tree_reply_t>(tree);
  const auto desktops = Items32(desktop_reply.get());
  // Left unset when the root has no such property, and ReadWindow then applies no desktop rule.
  if (!desktops.empty()) *current_desktop = desktops.front();
  std::vector<xcb_window_t> windows;
  // Type None means that the property does not exist. A list that exists but is empty is therefore
  // taken as it is, without falling back to the tree.
  if (stacking_reply && stacking_reply->type != XCB_ATOM_NONE) {
    windows = Items32(stacking_reply.get());
  } else if (tree_reply) {
    const xcb_window_t* children = xcb_query_tree_children(tree_reply.get());
    windows.assign(children, children + xcb_query_tree_children_length(tree_reply.get()));
  }
  std::reverse(windows.begin(), windows.end());
  return windows;
}

// The requests made for each window, sent for all windows before any reply is read.
struct WindowRequests {
  // The other fields are sequence numbers for ReadWindow to await; a `res` of 0 means that no such
  // request was sent.
  xcb_window_t window = 0;
  unsigned int attributes = 0, geometry = 0, net_state = 0, wm_state = 0, type = 0, transient = 0,
               desktop = 0, net_name = 0, name = 0, pid = 0, res = 0;
};

WindowRequests RequestWindow(x11::Connection& connection, const Atoms& atoms, xcb_window_t window,
                             bool with_res) {
  xcb_connection_t* c = connection.get();
  WindowRequests r;
  r.window = window;
  r.attributes = xcb_get_window_attributes(c, window).sequence;
  r.geometry = xcb_get_geometry(c, window).sequence;
  r.net_state = RequestProperty(connection, window, atoms[kNetWmState], XCB_ATOM_ATOM);
  // WM_STATE is a property whose type is also named WM_STATE, hence the same atom twice.
  r.wm_state = RequestProperty(connection, window, atoms[kWmState], atoms[kWmState]);
  r.type = RequestProperty(connection, window, atoms[kWindowType], XCB_ATOM_ATOM);
  r.transient = RequestProperty(connection, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
  r.desktop = RequestProperty(connection, window, atoms[kWmDesktop], XCB_ATOM_CARDINAL);
  // Both titles are requested up front, since choosing the fallback after the first reply would
  // cost another round trip for each window.
  r.net_name = RequestProperty(connection, window, atoms[kNetWmName], atoms[kUtf8String]);
  r.name = RequestProperty(connection, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
  r.pid = RequestProperty(connection, window, atoms[kNetWmPid], XCB_ATOM_CARDINAL);
  r.res = 0;
  if (with_res) {
    // Asks the server itself which process owns the window; it knows this only for clients on its
    // own machine.
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    r.res = xcb_res_query_client_ids(c, 1, &spec).sequence;
  }
  return r;
}

struct ListedWindow {
  xcb_window_t window;
  std::string title;
  std::uint16_t width, height;
  std::uint32_t pid;
};

// The None check keeps an atom that could not be interned from matching a zero item in the list.
bool Contains(const std::vector<std::uint32_t>& items, xcb_atom_t atom) {
  return atom != XCB_ATOM_NONE && std::find(items.begin(), items.end(), atom) != items.end();
}

// Applies the skip rules to one window's replies; fills `out` when the window is listed.
bool ReadWindow(x11::Connection& connection, const Atoms& atoms, const WindowRequests& r,
                std::optional<std::uint32_t> current_desktop, ListedWindow* out) {
  // Every reply is collected before the first rule can return, because xcb keeps replies nobody
  // fetches queued on the connection.
  auto attributes = connection.Await<xcb_get_window_attributes_reply_t>(r.attributes);
  auto geometry = connection.Await<xcb_get_geometry_reply_t>(r.geometry);
  auto net_state = connection.Await<xcb_get_property_reply_t>(r.net_state);
  auto wm_state = connection.Await<xcb_get_property_reply_t>(r.wm_state);
  auto type = connection.Await<xcb_get_property_reply_t>(r.type);
  auto transient = connection.Await<xcb_get_property_reply_t>(r.transient);
  auto desktop = connection.Await<xcb_get_property_reply_t>(r.desktop);
  auto net_name = connection.Await<xcb_get_property_reply_t>(r.net_name);
  auto name = connection.Await<xcb_get_property_reply_t>(r.name);
  auto pid = connection.Await<xcb_get_property_reply_t>(r.pid);
  auto res = r.res != 0 ? connection.Await<xcb_res_query_client_ids_reply_t>(r.res) : nullptr;

  // A window destroyed since it was listed has no attributes or geometry and is dropped here.
  // Viewable also requires all its ancestors to be mapped.
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || !geometry) return false;
  if (Contains(Items32(net_state.get()), atoms[kNetWmStateHidden])) return false;
  const auto state = Items32(wm_state.get());
  if (!state.empty() && state.front() == kIconicState) return false;
  const auto types = Items32(type.get());
  // The types are listed in order of preference and only the first is judged. A window that states
  // no type passes.
  if (!types.empty() && types.front() != atoms[kWindowTypeNormal] && types.front() != atoms[kWindowTypeDialog]) {
    return false;
  }
  const auto owner = Items32(transient.get());
  // A window that is transient for another one, such as a dialog with an owner, is not listed; an
  // owner of None counts as no owner.
  if (!owner.empty() && owner.front() != XCB_WINDOW_NONE) return false;
  const auto desktops = Items32(desktop.get());
  // A window passes when it names no desktop, is on all of them, or the current one is unknown.
  // With current desktop 0, a window on desktop 2 is skipped.
  if (!desktops.empty() && desktops.front() != kAllDesktops && current_desktop &&
      desktops.front() != *current_desktop) {
    return false;
  }
  std::string title = MakeValidUtf8(Bytes8(net_name.get()));
  // WM_NAME was requested as type STRING, which is Latin-1, so it needs converting, unlike
  // _NET_WM_NAME. A window with neither title is skipped.
  if (title.empty()) title = Latin1ToUtf8(Bytes8(name.get()));
  if (title.empty()) return false;
  if (geometry->width < kMinClientSide || geometry->height < kMinClientSide) return false;

  out->window = r.window;
  out->title = std::move(title);
  out->width = geometry->width;
  out->height = geometry->height;
  out->pid = 0;
  // The server's answer is preferred to _NET_WM_PID, which the client writes itself and which is
  // used only when this loop leaves the pid at 0.
  if (res) {
    for (auto it = xcb_res_query_client_ids_ids_iterator(res.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
      if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
          xcb_res_client_id_value_value_length(it.data) >= 1) {
        out->pid = *xcb_res_client_id_value_value(it.data);
        break;
      }
    }
  }
  if (out->pid == 0) {
    const auto pids = Items32(pid.get());
    if (!pids.empty()) out->pid = pids.front();
  }
  return true;
}

// Works in stages: atoms, root properties, the requests for all windows, then their replies. More
// windows add requests but no further stages of waiting. The order of TopLevelWindows, top first,
// is kept.
std::vector<ListedWindow> ListWindows(x11::Connection& connection) {
  const Atoms atoms = InternAtoms(connection);
  std::optional<std::uint32_t> current_desktop;
  const std::vector<xcb_window_t> windows = TopLevelWindows(connection, atoms, &current_desktop);
  // xcb caches this reply and owns it, so it must not be freed.
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(connection.get(), &xcb_res_id);
  const bool with_res = res != nullptr && res->present != 0;
  std::vector<WindowRequests> requests;
  requests.reserve(windows.size());
  for (const xcb_window_t window : windows) requests.push_back(RequestWindow(connection, atoms, window, with_res));
  std::vector<ListedWindow> listed;
  for (const WindowRequests& r : requests) {
    ListedWindow window;
    if (ReadWindow(connection, atoms, r, current_desktop, &window)) listed.push_back(std::move(window));
  }
  return listed;
}

CaptureCatalogEntry WindowEntry(const ListedWindow& window, SourceKind kind) {
  char handle[24];
  // At most 2 + 16 digits and the terminator, 19 bytes, so the buffer cannot cut the handle.
  std::snprintf(handle, sizeof handle, "0x%llx", static_cast<unsigned long long>(window.window));
  CaptureCatalogEntry entry;
  entry.kind = kind;
  entry.source_id = FormatCaptureSourceId(kind, handle);
  entry.display_name = TruncateDisplayName(window.title);
  entry.width = window.width;
  entry.height = window.height;
  entry.available = true;
  // Only window entries look up the process name; game entries get no detail here.
  if (kind == kSourceKindWindow) entry.detail = ProcessFileName(window.pid);
  return entry;
}

}  // namespace

// A null vector means that its section is not wanted. If the display cannot be opened, the vectors
// are left untouched and nothing is reported to the caller.
void EnumerateX11Sections(const std::string& display, std::vector<CaptureCatalogEntry>* displays,
                          std::vector<CaptureCatalogEntry>* windows,
                          std::vector<CaptureCatalogEntry>* games) {
  auto connection = x11::Connection::Open(display);
  if (connection.failed()) return;
  if (displays != nullptr) EnumerateDisplays(*connection.value(), displays);
  if (windows == nullptr && games == nullptr) return;
  const std::vector<ListedWindow> listed = ListWindows(*connection.value());
  // Windows and games come from the same single listing, and only the kind, and with it the id and
  // detail, differs.
  for (const SourceKind kind : {kSourceKindWindow, kSourceKindGame}) {
    std::vector<CaptureCatalogEntry>* out = kind == kSourceKindWindow ? windows : games;
    if (out == nullptr) continue;
    for (const ListedWindow& window : listed) out->push_back(WindowEntry(window, kind));
  }
}

}  // namespace quarnelo::capture::internal
