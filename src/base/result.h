#pragma once
// Errors travel as values: a function that can fail returns Result<T> (or Error when
// it has no value to give). An error carries a code, which callers branch on, and a
// detail text, which goes to the log; what a client sees comes from the message
// catalogue, chosen by the handler, never from the detail.

#include <string>
#include <utility>
#include <variant>

namespace base {

// What kind of failure an error is. Callers that treat some failures differently test the
// code, never the detail text.
enum class ErrorCode {
  kFailed,       // a failure of no particular kind
  kTooLarge,     // input past a size limit
  kTimedOut,     // a bounded wait ran out
  kUnavailable,  // a service that is needed could not be reached or is not there
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string detail) : Error(ErrorCode::kFailed, std::move(detail)) {}
  Error(ErrorCode code, std::string detail)
      : failed_(true), code_(code), detail_(std::move(detail)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true when this holds an error
  ErrorCode code() const { return code_; }            // meaningful only when not ok()
  const std::string& detail() const { return detail_; }

 private:
  bool failed_ = false;
  ErrorCode code_ = ErrorCode::kFailed;
  std::string detail_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
