/*
 * Starts named threads, gives each one its own alternate signal stack, and raises the calling
 * thread's scheduling for audio work. A started thread first names itself, then installs its
 * stack, then runs the caller's function; the stack is a local of the thread body, so it is freed
 * on the thread that registered it. The signal stack and the scheduling belong to the calling
 * thread, so these calls must be made on the thread they are meant for. Failing to get the stack
 * or the raised scheduling does not stop a thread from running.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace quarnelo::platform {
namespace {

std::size_t PageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, hence the fallback.
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

bool ThreadHasAlternateStack() {
  stack_t current{};
  // A null first argument only queries. A failed query counts as having no stack, so Install goes
  // on to map one.
  if (::sigaltstack(nullptr, &current) != 0) return false;
  return (current.ss_flags & SS_DISABLE) == 0;
}

void NameCurrentThread(std::string_view name) {
  char buffer[16] = {};  // the kernel keeps 15 bytes and a terminator
  const std::size_t length = name.size() < 15 ? name.size() : 15;
  // copy adds no terminator; the zeroed buffer supplies it. A 20-byte name gives 15 bytes and a
  // NUL, while a longer string would make pthread_setname_np refuse the name.
  name.copy(buffer, length);
  ::pthread_setname_np(::pthread_self(), buffer);
}

}  // namespace

Result<AlternateSignalStack> AlternateSignalStack::Install() {
  if (ThreadHasAlternateStack()) return AlternateSignalStack(nullptr, 0);
  const std::size_t guard = PageSize();
  // With 4096-byte pages this is 4096 + 131072 = 135168 bytes, so the guard takes nothing from the
  // usable stack.
  const std::size_t total = guard + kAlternateSignalStackBytes;
  void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                         -1, 0);
  if (mapping == MAP_FAILED) {
    return LastWin32Error("thread.signal_stack", "Could not map an alternate signal stack");
  }
  // The lowest page stays inaccessible, so a handler that overruns its stack faults instead of
  // writing over whatever lies below.
  ::mprotect(mapping, guard, PROT_NONE);
  stack_t stack{};
  // ss_sp is the lowest usable address, just above the guard page, whichever way the stack grows.
  stack.ss_sp = static_cast<char*>(mapping) + guard;
  stack.ss_size = kAlternateSignalStackBytes;
  stack.ss_flags = 0;
  if (::sigaltstack(&stack, nullptr) != 0) {
    // Built before munmap, which could overwrite errno.
    Error error = LastWin32Error("thread.signal_stack", "Could not install an alternate signal stack");
    ::munmap(mapping, total);
    return error;
  }
  return AlternateSignalStack(mapping, total);
}

AlternateSignalStack::AlternateSignalStack(AlternateSignalStack&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_bytes_(std::exchange(other.mapping_bytes_, 0)) {}

AlternateSignalStack& AlternateSignalStack::operator=(AlternateSignalStack&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten, or the old mapping would be lost; the
    // self-check keeps an object from freeing the stack it is about to take.
    Release();
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_bytes_ = std::exchange(other.mapping_bytes_, 0);
  }
  return *this;
}

AlternateSignalStack::~AlternateSignalStack() { Release(); }

void AlternateSignalStack::Release() {
  if (mapping_ == nullptr) return;
  // Disable first: the kernel must never deliver a signal onto memory that is being unmapped.
  stack_t disable{};
  disable.ss_flags = SS_DISABLE;
  ::sigaltstack(&disable, nullptr);
  ::munmap(mapping_, mapping_bytes_);
  // Cleared so that a second Release returns at once.
  mapping_ = nullptr;
  mapping_bytes_ = 0;
}

Result<std::thread> StartThread(std::string_view name, std::function<void()> fn) {
  try {
    // The name is copied because the caller's view may be gone by the time the thread runs.
    return std::thread([thread_name = std::string(name), body = std::move(fn)]() mutable {
      NameCurrentThread(thread_name);
      auto stack = AlternateSignalStack::Install();  // without one the thread still runs
      body();
    });
  } catch (const std::system_error& error) {
    return Win32Error(static_cast<std::uint32_t>(error.code().value()), "thread.start",
                      "Could not start a thread");
  } catch (const std::bad_alloc&) {
    return Win32Error(ENOMEM, "thread.start", "Could not start a thread");
  }
}

AudioThreadScheduling RaiseThreadForAudio() {
  rlimit limit{};
  int priority = kAudioRealtimePriority;
  // A soft limit of 5 gives min(10, 5) = 5. With a limit of 0, priority 10 is still tried, since a
  // privileged thread is not bound by the limit.
  if (::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur > 0) {
    priority = std::min(priority, static_cast<int>(limit.rlim_cur));
  }
  sched_param realtime{};
  realtime.sched_priority = priority;
  if (::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &realtime) == 0) {
    return {AudioThreadScheduling::Kind::kRealtime, priority};
  }
  // Saved now because the later calls overwrite errno, and both kNormal results report this one.
  const int realtime_error = errno;

  // Linux keeps the nice value per thread; the thread id names the calling thread alone.
  const auto self = static_cast<id_t>(::gettid());
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells it from a failure.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, self);
  if (current == -1 && errno != 0) return {AudioThreadScheduling::Kind::kNormal, realtime_error};
  // RLIMIT_NICE n allows nice values down to 20 - n; CAP_SYS_NICE is not bound by it, so the
  // wanted value is tried first.
  int allowed = 20;
  if (::getrlimit(RLIMIT_NICE, &limit) == 0) {
    // A limit of 25 allows 20 - 25 = -5. Capping at 40 keeps the result at -20 or above, the
    // lowest nice value.
    allowed = limit.rlim_cur == RLIM_INFINITY
                  ? -20
                  : 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
  }
  // With allowed = -5 this tries -11, then -5. A value not below the current one is skipped, so a
  // thread is never made less favoured than it was.
  for (const int nice : {kAudioNiceValue, std::max(kAudioNiceValue, allowed)}) {
    if (nice < current && ::setpriority(PRIO_PROCESS, self, nice) == 0) {
      return {AudioThreadScheduling::Kind::kRaised, nice};
    }
  }
  return {AudioThreadScheduling::Kind::kNormal, realtime_error};
}

}  // namespace quarnelo::platform
