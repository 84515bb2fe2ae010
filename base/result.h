// result.h - the value-or-error type of fallible operations.
//
// Library code reports bad outside input and failures of the environment as
// values; nothing throws across a module boundary. A `Result<T>` holds either
// a T or an `Error` (a code from `ErrorCode` plus a readable message).
//
//   Result<std::string> r = ReadSomething(name);
//   if (!r) return r.error();
//   Use(*r);
//
// `Status` is `Result<void>`: success or an error. Both are [[nodiscard]].
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace base {

enum class ErrorCode {
  kInvalidArgument,  // a name, index or value the operation refuses
  kNotFound,         // the thing asked for does not exist
  kIo,               // the file system or a system call failed
  kUnsafePath,       // a name would leave its root or is not a plain name
  kCorrupt,          // stored data does not have the expected form
  kUnavailable,      // a library, peer or facility is not there
};

struct Error {
  ErrorCode code;
  std::string message;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_{ErrorCode::kIo, {}};
  bool failed_ = false;
};

using Status = Result<void>;

inline Error MakeError(ErrorCode code, std::string message) { return Error{code, std::move(message)}; }

}  // namespace base
