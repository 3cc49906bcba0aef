#pragma once
// Errors travel as values: a function that can fail returns Result<T> (or Error when
// it has no value to give). The detail text is for the log; what a client sees comes
// from the message catalogue.

#include <string>
#include <utility>
#include <variant>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string detail) : failed_(true), detail_(std::move(detail)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true when this holds an error
  const std::string& detail() const { return detail_; }

 private:
  bool failed_ = false;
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
