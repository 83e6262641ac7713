/*
 * Builds and inspects Error values. Each is an immutable Rep shared by all its copies and linked
 * to its cause. wrap prepends context and points at the cause's Rep, so is() compares Rep pointers
 * along that chain. httpStatus() returns the first nonzero status found walking outward-in.
 */
#include "base/error.h"

#include <cstring>

namespace gux {

Error Error::make(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Error::httpFailure(std::string message, int status) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, status}));
}

const std::string& Error::message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::cause() const {
  return rep_ ? Error(rep_->cause) : Error();
}

bool Error::is(const Error& target) const {
  // An absent target matches only an absent error.
  if (!target.rep_) return !rep_;
  for (auto r = rep_; r; r = r->cause) {
    if (r == target.rep_) return true;
  }
  return false;
}

int Error::httpStatus() const {
  for (auto r = rep_; r; r = r->cause) {
    if (r->httpStatus != 0) return r->httpStatus;
  }
  return 0;
}

Error errnoError(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error::make(std::move(text));
}

Error wrap(std::string_view context, const Error& cause) {
  if (!cause) return cause;
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(text), cause.rep_}));
}

}  // namespace gux
