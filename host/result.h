// The one shape of a failing call in the host layer and camsim: it returns
// a Result, which holds what the call made, or why it failed. A failure
// keeps the OS's error number apart from the reason the user reads, so
// that a caller may act on the one and show the other.
//
//   Result<int> Open(const std::string& path) {
//     const int fd = open(path.c_str(), O_RDONLY);
//     if (fd < 0) {
//       const int e = errno;  // before building the message can change it
//       return OsFailure(e, "cannot open " + path);
//     }
//     return fd;
//   }
//
// Result<> is a call that makes nothing.
//
// Two kinds of call keep the OS's own shape instead: a stand-in for one
// POSIX call (HostWait for ppoll, HostSigaction for sigaction,
// OpenFileStream for fopen) returns as that call does; and a function that
// may run in a signal handler, or in a frame libjpeg's error longjmp may
// skip, returns a plain bool, since a reason would be allocated.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace host {

// Why a call failed.
struct Failure {
  int error = 0;       // the errno of the OS call that failed; 0 when none did
  std::string reason;  // the message the user reads, whole
};

// The failure of an OS call: its errno, and what could not be done with
// the OS's words for errno after a colon. Take errno into a variable
// first: the order in which a call's arguments are made is not fixed, and
// making the message may change errno.
inline Failure OsFailure(int error, const std::string& what) { return {error, what + ": " + std::strerror(error)}; }

// A failure for which no OS call failed (a bad option, a damaged packet).
inline Failure Refusal(std::string reason) { return {0, std::move(reason)}; }

template <typename T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
  Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT: so is a failure a result
  // A result whose value converts to T (a derived class's pointer).
  template <typename U>
    requires(!std::is_same_v<U, T> && std::is_convertible_v<U &&, T>)
  Result(Result<U>&& other) : failure_(std::move(other.failure_)) {  // NOLINT: as the value converts
    if (other.value_) value_.emplace(std::move(*other.value_));
  }

  bool Ok() const { return value_.has_value(); }
  explicit operator bool() const { return Ok(); }

  // What the call made; only when Ok.
  T& Value() & { return *value_; }
  const T& Value() const& { return *value_; }
  T&& Value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // Why it failed; only when not Ok.
  const Failure& Why() const { return failure_; }
  int Error() const { return failure_.error; }
  const std::string& Reason() const { return failure_.reason; }

 private:
  template <typename>
  friend class Result;

  std::optional<T> value_;
  Failure failure_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;  // success
  Result(Failure failure) : failed_(true), failure_(std::move(failure)) {}  // NOLINT: a failure is a result

  bool Ok() const { return !failed_; }
  explicit operator bool() const { return Ok(); }

  const Failure& Why() const { return failure_; }
  int Error() const { return failure_.error; }
  const std::string& Reason() const { return failure_.reason; }

 private:
  bool failed_ = false;
  Failure failure_;
};

}  // namespace host
