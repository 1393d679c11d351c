/*
 * Validates the descriptors and the exchange header, maps the shared memory and drives one filter
 * instance until the engine stops it or ends, or a wait or frame fails. RunHost checks a private
 * copy of the header, maps the file by the copy's size and gives both to a Session. Session::Run
 * loads the library, checks its table, creates the instance and leaves the frames to Serve.
 * Answers go out in a fixed order: data into the shared header, then the state, then the response
 * event. Sizes, offsets and lengths are taken from the copy, while the live header carries state,
 * sequence numbers and error text.
 */
#include "host.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarnelo_plugin.h"

namespace quarnelo::plugin_host {
namespace {

using plugin::PluginExchangeHeader;

constexpr std::string_view kMessageLoad = "The plugin library could not be loaded";
constexpr std::string_view kMessageExports = "The library does not export the two ABI 0 entry points";
constexpr std::string_view kMessageIncomplete = "The plugin returned an incomplete ABI 0 descriptor";
constexpr std::string_view kMessageWrongId = "The plugin descriptor id does not match its requested file name";
constexpr std::string_view kMessageCreateThrew = "The plugin threw while creating its filter instance";
constexpr std::string_view kMessageCreateFailed = "The plugin could not create its filter instance";
constexpr std::string_view kMessageFrameRefused = "The plugin refused a frame";
constexpr std::string_view kMessageFrameThrew = "The plugin threw while processing a frame";

// What /proc says a descriptor is: "anon_inode:[eventfd]", "anon_inode:[pidfd]", a path...
std::string DescriptorTarget(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[256];
  // readlink adds no NUL, so the string is built from the returned length. A target cut off at 256
  // bytes cannot equal the short names RunHost compares with.
  const ssize_t length = ::readlink(link, target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// A memfd counts as a regular file for fstat, so the engine's mapping passes.
bool IsRegularFile(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// The timeout of 0 makes this a look, not a wait. A pidfd becomes readable when its process has
// ended.
bool Readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// An eventfd takes exactly eight bytes and adds them to its counter, which wakes whoever polls it.
// Only an interrupted write is repeated; other failures go unreported. Callers store the state
// first, so that it is in place when the other side wakes.
void SetEvent(int fd) {
  const std::uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(fd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

// The mapping, unmapped on every way out.
class Mapping {
 public:
  // Takes over a mapping that succeeded: the destructor unmaps unconditionally, so MAP_FAILED has
  // to be ruled out beforehand. Copying is deleted because a second owner would unmap the range
  // twice.
  Mapping(void* base, std::size_t size) : base_(base), size_(size) {}
  ~Mapping() { ::munmap(base_, size_); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  PluginExchangeHeader& header() const { return *static_cast<PluginExchangeHeader*>(base_); }
  // Does no bounds check; offsets must come from the validated header copy.
  std::uint8_t* at(std::uint64_t offset) const { return static_cast<std::uint8_t*>(base_) + offset; }

 private:
  void* base_;
  std::size_t size_;
};

// Keeps the plug-in's code loaded for as long as it lives. Every function pointer and text taken
// from the library dies with it, so it must outlast the filter instance.
class Library {
 public:
  explicit Library(void* handle) : handle_(handle) {}
  ~Library() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  void* get() const { return handle_; }

 private:
  void* handle_;
};

// One filter instance's session with the engine, after the header has been validated.
class Session {
 public:
  // Keeps references to the copy and the mapping, so both must outlive the session. The casts to
  // int lose nothing, since ParseHandleValue admits no value above INT_MAX.
  Session(const HostArguments& arguments, const PluginExchangeHeader& copy, Mapping& mapping)
      : response_(static_cast<int>(arguments.response)),
        request_(static_cast<int>(arguments.request)),
        parent_(static_cast<int>(arguments.parent)),
        copy_(copy),
        mapping_(mapping),
        header_(mapping.header()) {}

  int Run(const std::string& plugin_path) {
    // RTLD_NOW resolves every function at load, so a missing one fails here and not in the middle
    // of a frame; RTLD_LOCAL keeps the plug-in's symbols out of later lookups by other libraries.
    // Declared first, the library is closed last, after destroy has run.
    Library library(::dlopen(plugin_path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (library.get() == nullptr) return Fail(plugin::kStateStartupFailed, kMessageLoad, kExitLoadFailed);
    auto abi_version = reinterpret_cast<quarnelo_plugin_abi_version_fn>(
        ::dlsym(library.get(), QUARNELO_PLUGIN_ABI_VERSION_SYMBOL));
    auto get_api = reinterpret_cast<quarnelo_video_filter_get_api_fn>(
        ::dlsym(library.get(), QUARNELO_VIDEO_FILTER_GET_API_SYMBOL));
    if (abi_version == nullptr || get_api == nullptr) {
      return Fail(plugin::kStateStartupFailed, kMessageExports, kExitLoadFailed);
    }
    const std::int32_t abi = abi_version();
    // Stored before the check, so the engine can read the version even when it is refused.
    header_.plugin_abi = abi;
    if (abi != 0) {
      const std::string text = "Plugin ABI " + std::to_string(abi) +
                               " is not supported; this build only honours unstable ABI 0";
      return Fail(plugin::kStateStartupFailed, text, kExitLoadFailed);
    }
    quarnelo_video_filter_api api;
    // Zeroed so that an entry the plug-in leaves unfilled stays null and is caught by the check
    // below; struct_size tells the plug-in how much room it has.
    std::memset(&api, 0, sizeof api);
    api.struct_size = sizeof api;
    ClearError();
    const std::int32_t api_result = get_api(0, &api, error_, sizeof error_);
    if (api_result != 0 || api.struct_size < 48 || api.abi_version != 0 || api.id == nullptr ||
        api.display_name == nullptr || api.create == nullptr || api.destroy == nullptr ||
        api.process == nullptr) {
      return Fail(plugin::kStateStartupFailed, SelectPluginErrorText(error_, kMessageIncomplete),
                  kExitLoadFailed);
    }
    // The id is taken by its length, so it needs no terminating NUL in the header.
    const std::string_view requested(copy_.plugin_id, copy_.plugin_id_length);
    if (std::string_view(api.id) != requested) {
      return Fail(plugin::kStateStartupFailed, kMessageWrongId, kExitLoadFailed);
    }
    // An owned copy supplies the NUL that create expects, and it lives until Run returns.
    const std::string params(copy_.params, copy_.params_length);
    void* instance = nullptr;
    ClearError();
    std::int32_t created;
    try {
      created = api.create(params.c_str(), &instance, error_, sizeof error_);
    } catch (...) {
      return Fail(plugin::kStateStartupFailed, kMessageCreateThrew, kExitCreateFailed);
    }
    // Success without an instance counts as failure, because process and destroy would have
    // nothing to work on. No path that fails at creation calls destroy.
    if (created != 0 || instance == nullptr) {
      return Fail(plugin::kStateStartupFailed, SelectPluginErrorText(error_, kMessageCreateFailed),
                  kExitCreateFailed);
    }
    // The error is cleared before the state changes, so a reader that sees kStateReady finds no
    // leftover error length.
    header_.error_length = 0;
    plugin::StoreState(header_, plugin::kStateReady);
    SetEvent(response_);

    int code = Serve(api, instance);
    try {
      api.destroy(instance);
    } catch (...) {
      // An exception from destroy changes only a normal exit; the code of an earlier failure is
      // kept.
      if (code == kExitNormal) code = kExitFrameFailed;
    }
    return code;
  }

 private:
  // Waits for a request, has the plug-in process one frame and answers, until something ends the
  // loop. It returns an exit code and leaves destroying the instance to Run, after a failed frame
  // too.
  int Serve(const quarnelo_video_filter_api& api, void* instance) {
    // The frame always uses the validated copy's geometry, never the live header's.
    quarnelo_video_frame frame{32, copy_.width, copy_.height, copy_.stride,
                               mapping_.at(copy_.input_offset), mapping_.at(copy_.output_offset)};
    for (;;) {
      pollfd waits[2] = {{parent_, POLLIN, 0}, {request_, POLLIN, 0}};
      const int ready = ::poll(waits, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return kExitWaitFailed;
      if (waits[0].revents != 0) return kExitNormal;  // the engine has ended
      // The request descriptor woke the poll with something other than data, such as an error;
      // waiting again would spin.
      if ((waits[1].revents & POLLIN) == 0) return kExitWaitFailed;
      std::uint64_t count;
      // The read resets the counter, without which the next poll would return at once. The value
      // is not used: two signals read together as a count of 2 lead to one frame.
      if (::read(request_, &count, sizeof count) != sizeof count) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return kExitWaitFailed;
      }
      // The state is looked at only after a wake-up, so a stop takes both the stored state and a
      // signal on the request event.
      if (plugin::LoadState(header_) == plugin::kStateStop) return kExitNormal;
      header_.error_length = 0;
      plugin::StoreState(header_, plugin::kStateRequested);
      ClearError();
      std::int32_t result;
      try {
        result = api.process(instance, &frame, error_, sizeof error_);
      } catch (...) {
        return Fail(plugin::kStateFrameFailed, kMessageFrameThrew, kExitFrameFailed);
      }
      if (result != 0) {
        return Fail(plugin::kStateFrameFailed, SelectPluginErrorText(error_, kMessageFrameRefused),
                    kExitFrameFailed);
      }
      // Echoes the request's number, so that after request 7 the completed sequence is 7. It goes
      // before kStateDone so that whoever sees that state also finds the matching number.
      plugin::StoreSequence(header_.completed_sequence, plugin::LoadSequence(header_.request_sequence));
      plugin::StoreState(header_, plugin::kStateDone);
      SetEvent(response_);
    }
  }

  // Publishes the failure and passes `code` through, so that callers can report and return in one
  // statement.
  int Fail(std::uint32_t state, std::string_view text, int code) {
    WriteHostError(header_, state, text);
    SetEvent(response_);
    return code;
  }

  // Run before calls that may write error text, so that a message from an earlier call is not
  // taken for the present one.
  void ClearError() { std::memset(error_, 0, sizeof error_); }

  const int response_;
  const int request_;
  const int parent_;
  const PluginExchangeHeader& copy_;
  Mapping& mapping_;
  PluginExchangeHeader& header_;
  // SelectPluginErrorText takes an array of exactly 512 bytes, so a different capacity would not
  // compile.
  char error_[plugin::kErrorTextCapacity] = {};
};

}  // namespace

std::uint64_t ParseHandleValue(std::string_view text) {
  if (text.empty()) return 0;
  const std::string owned(text);
  char* end = nullptr;
  // strtoull reports overflow through errno and does not reset it on success, so it is cleared
  // first. The comparison of `end` refuses trailing characters: "12x" gives 0, as does
  // "2147483648" by the range check below.
  errno = 0;
  const unsigned long long value = std::strtoull(owned.c_str(), &end, 10);
  if (errno != 0 || end != owned.c_str() + owned.size()) return 0;
  if (value == 0 || value > static_cast<unsigned long long>(INT_MAX)) return 0;
  return value;
}

bool ParseHostArguments(const std::vector<std::string>& argv, HostArguments& out) {
  HostArguments parsed;
  for (std::size_t i = 1; i + 1 < argv.size(); i += 2) {
    const std::string& option = argv[i];
    const std::string& value = argv[i + 1];
    if (option == "--plugin") {
      parsed.plugin_path = value;
    } else if (option == "--mapping") {
      parsed.mapping = ParseHandleValue(value);
    } else if (option == "--request") {
      parsed.request = ParseHandleValue(value);
    } else if (option == "--response") {
      parsed.response = ParseHandleValue(value);
    } else if (option == "--parent") {
      parsed.parent = ParseHandleValue(value);
    } else {
      return false;
    }
  }
  // An option without a value is never visited by the loop, and the count refuses it here. With
  // room for just five pairs, a repeated option leaves another one unset, so that fails as well.
  if (argv.size() != 11 || parsed.plugin_path.empty() || parsed.mapping == 0 || parsed.request == 0 ||
      parsed.response == 0 || parsed.parent == 0) {
    return false;
  }
  out = std::move(parsed);
  return true;
}

void WriteHostError(PluginExchangeHeader& header, std::uint32_t state, std::string_view text) {
  // Clearing first keeps the tail of a longer, older message from showing behind a shorter one.
  // `text` must therefore not point into this header.
  std::memset(header.error_text, 0, sizeof header.error_text);
  const std::size_t count = std::min<std::size_t>(text.size(), plugin::kMaxErrorLength);
  std::memcpy(header.error_text, text.data(), count);
  header.error_length = static_cast<std::uint32_t>(count);
  plugin::StoreState(header, state);
}

std::string_view SelectPluginErrorText(const char (&buffer)[512], std::string_view fallback) {
  if (buffer[0] == '\0') return fallback;
  // The search is bounded because a plug-in may fill the buffer without a NUL; all 512 bytes are
  // then the text. The returned view points into `buffer` and is good only until that is cleared.
  const void* nul = std::memchr(buffer, '\0', sizeof buffer);
  const std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer)
                                            : sizeof buffer;
  return std::string_view(buffer, length);
}

int RunHost(const HostArguments& arguments) {
  const int mapping_fd = static_cast<int>(arguments.mapping);
  const int request_fd = static_cast<int>(arguments.request);
  const int response_fd = static_cast<int>(arguments.response);
  const int parent_fd = static_cast<int>(arguments.parent);
  // Each descriptor is checked for its kind before it is used: a wrong number must not make the
  // host write into some other file.
  if (!IsRegularFile(mapping_fd)) return kExitBadMapping;
  if (DescriptorTarget(request_fd) != "anon_inode:[eventfd]" ||
      DescriptorTarget(response_fd) != "anon_inode:[eventfd]" ||
      DescriptorTarget(parent_fd) != "anon_inode:[pidfd]") {
    return kExitWaitFailed;
  }
  // The kernel sends the death signal only to children whose parent thread ends after the
  // request: an engine that ended before it is seen here.
  if (Readable(parent_fd)) return kExitNormal;

  // Read through the descriptor because the size to map is not known yet. The copy is out of reach
  // of later writes to the shared header, so what is validated here stays true for the whole
  // session.
  PluginExchangeHeader copy;
  if (::pread(mapping_fd, &copy, sizeof copy, 0) != static_cast<ssize_t>(sizeof copy)) return kExitBadMapping;
  if (!plugin::ValidateExchangeHeader(copy)) return kExitBadMapping;
  struct stat info;
  if (::fstat(mapping_fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) < copy.mapping_size ||
      copy.mapping_size > SIZE_MAX) {
    return kExitBadMapping;  // mapping past the file's end would fault on first touch
  }
  void* base = ::mmap(nullptr, copy.mapping_size, PROT_READ | PROT_WRITE, MAP_SHARED, mapping_fd, 0);
  if (base == MAP_FAILED) return kExitBadMapping;
  // The engine made every page already; mapping them all writable now keeps the first frame from
  // faulting them in one by one (a kernel without the advice only loses that head start).
  ::madvise(base, copy.mapping_size, MADV_POPULATE_WRITE);
  Mapping mapping(base, copy.mapping_size);
  // The header may have changed between the read and the mapping; a difference in the checked
  // fields means the copy no longer describes this memory.
  if (!plugin::SameCheckedFields(mapping.header(), copy)) return kExitBadMapping;

  // Declared after the copy and the mapping, so it is destroyed before them; Run has by then
  // closed the library, and no plug-in code outlives the frame buffers.
  Session session(arguments, copy, mapping);
  return session.Run(arguments.plugin_path);
}

}  // namespace quarnelo::plugin_host
