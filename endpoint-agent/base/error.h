// Error values: a failure is a value carrying a message and, when wrapped, its cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace gux {

// An absent Error means success. Copies share one immutable representation, so
// a sentinel error (see errRestart) is recognised by identity with `is`.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text.
  static Error make(std::string message);
  // A new error for an HTTP answer that failed with `status`, which callers
  // read with httpStatus() instead of searching the text.
  static Error httpFailure(std::string message, int status);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text, causes included ("download: GET ... -> 404").
  const std::string& message() const;
  // The wrapped error, or an absent one.
  Error cause() const;
  // True when this error or any error it wraps is `target` itself.
  bool is(const Error& target) const;
  // The HTTP status of the failed answer behind this error or any error it
  // wraps; 0 when no answer's status caused it.
  int httpStatus() const;

 private:
  friend Error wrap(std::string_view context, const Error& cause);
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    int httpStatus = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The one way to add context: "context: " + cause's text, keeping the cause.
// Wrapping an absent error gives an absent error.
Error wrap(std::string_view context, const Error& cause);

// The error of a failed system call: "what: " + the system's text for `err`
// (an errno value), e.g. errnoError("open " + path, errno).
Error errnoError(std::string_view what, int err);

// A value or the error that kept it from being produced. Some callers return a
// partly filled value together with an error, so both are always present.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit by design
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit by design
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return err.ok(); }
};

// Drops an error on purpose. `why` says why nothing is lost by it, so a reader
// sees it at the call; an unmarked discard is a compiler warning.
inline void ignoreError(const Error& err, std::string_view why) {
  static_cast<void>(err);
  static_cast<void>(why);
}
template <typename T>
void ignoreError(const Result<T>& result, std::string_view why) {
  ignoreError(result.err, why);
}

}  // namespace gux
