// Error values of the engine: every fallible operation returns a Status (success or one Error)
// or a Result<T> (a T or one Error). Nothing here throws except on memory exhaustion.
//
// Thread-safety: plain values with no shared state; each is owned by one thread at a time and
// handed on by moving. LastWin32Error reads the calling thread's errno and must run on the thread
// that made the failing call, immediately after it.
//
// On this platform the "win32" field carries errno, or the failing library's own error number;
// the field and its log key keep their names because the shell and the logs know them so.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quarnelo {

struct Error {
  std::string code;     // "area.reason", lower-case: "crypto.random", "cli.unknown_argument"
  std::string message;  // one English sentence, capitalised, no final full stop
  std::uint32_t win32 = 0;  // errno or library error number as a 32-bit pattern; 0 when none

  Error() = default;
  Error(std::string code_in, std::string message_in, std::uint32_t win32_in = 0)
      : code(std::move(code_in)), message(std::move(message_in)), win32(win32_in) {}

  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  // A moved-from Error has empty strings (std::string's move leaves them empty in practice; we
  // make it a guarantee) and keeps its number.
  Error(Error&& other) noexcept
      : code(std::move(other.code)), message(std::move(other.message)), win32(other.win32) {
    other.code.clear();
    other.message.clear();
  }
  Error& operator=(Error&& other) noexcept {
    if (this != &other) {
      code = std::move(other.code);
      message = std::move(other.message);
      win32 = other.win32;
      other.code.clear();
      other.message.clear();
    }
    return *this;
  }
};

// `LastWin32Error`: Error(code, message, errno of the calling thread). It takes views, so nothing
// allocates before errno is read; errno is the first thing it reads. Call it right after the
// failing call, on the same thread.
[[nodiscard]] inline Error LastWin32Error(std::string_view code, std::string_view message) {
  const auto captured = static_cast<std::uint32_t>(errno);
  return Error(std::string(code), std::string(message), captured);
}

// `Win32Error`: for a code the caller already holds (an errno returned by a call, a wait result).
[[nodiscard]] inline Error Win32Error(std::uint32_t win32, std::string code, std::string message) {
  return Error(std::move(code), std::move(message), win32);
}

// `NtStatusError`: for a library's own status number (OpenSSL, SQLite), stored as its 32-bit
// pattern.
[[nodiscard]] inline Error NtStatusError(std::int64_t status, std::string code, std::string message) {
  return Error(std::move(code), std::move(message), static_cast<std::uint32_t>(status));
}

// `DescribeError`: the message alone when win32 is 0; otherwise
// "<message> (win32=<unsigned number>: <system text>)", the ": <system text>" only when the
// system has a text for the number. Used by the logger; never part of an Error's message.
[[nodiscard]] std::string DescribeError(const Error& error);

// An optional Error: default-constructed is success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  Status(const Status&) = default;
  Status& operator=(const Status&) = default;
  // The target takes the source's flag and Error; the source keeps its flag, with empty strings.
  Status(Status&& other) noexcept : error_(std::move(other.error_)), failed_(other.failed_) {}
  Status& operator=(Status&& other) noexcept {
    error_ = std::move(other.error_);
    failed_ = other.failed_;
    return *this;
  }

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  // REQUIRES: failed().
  const Error& error() const& { return error_; }
  Error& error() & { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

// A value of T or an Error: alternative 0 the value, alternative 1 the Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : storage_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return storage_.index() == 0; }
  bool failed() const { return storage_.index() == 1; }

  // REQUIRES: ok().
  T& value() & { return std::get<0>(storage_); }
  const T& value() const& { return std::get<0>(storage_); }
  T&& value() && { return std::get<0>(std::move(storage_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // REQUIRES: failed().
  const Error& error() const& { return std::get<1>(storage_); }
  Error& error() & { return std::get<1>(storage_); }
  Error&& error() && { return std::get<1>(std::move(storage_)); }

  // The failure as a Status (moves the Error out). REQUIRES: failed().
  Status status() && { return Status(std::move(std::get<1>(storage_))); }

 private:
  std::variant<T, Error> storage_;
};

}  // namespace quarnelo

// Propagation helpers. QUARNELO_TRY returns a failed Status/Result's Error from the enclosing
// function (which must return Status or Result<U>). QUARNELO_ASSIGN_OR_RETURN declares `lhs` from
// a Result's value. Pitfall: the expression is evaluated once; do not use them inside lambdas whose
// return type differs from the enclosing function's.
#define QUARNELO_CONCAT_INNER(a, b) a##b
#define QUARNELO_CONCAT(a, b) QUARNELO_CONCAT_INNER(a, b)

#define QUARNELO_TRY(expr)                                      \
  do {                                                          \
    auto quarnelo_try_result_ = (expr);                         \
    if (quarnelo_try_result_.failed())                          \
      return std::move(quarnelo_try_result_).error();           \
  } while (0)

#define QUARNELO_ASSIGN_OR_RETURN(lhs, expr)                                        \
  auto QUARNELO_CONCAT(quarnelo_result_, __LINE__) = (expr);                        \
  if (QUARNELO_CONCAT(quarnelo_result_, __LINE__).failed())                         \
    return std::move(QUARNELO_CONCAT(quarnelo_result_, __LINE__)).error();          \
  lhs = std::move(QUARNELO_CONCAT(quarnelo_result_, __LINE__)).value()
