// Errors are values: a message, an optional wrapped cause that stays
// reachable, and an optional typed detail that callers can look for anywhere
// in the chain (an HTTP status, a cancelled context).
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error of a kind: `detail` is found again by Find<Detail>().
  template <class Detail>
  static Error WithDetail(std::string message, Detail detail) {
    Error e(std::move(message));
    e.detail_ = std::make_shared<const std::any>(std::move(detail));
    return e;
  }

  // "context: cause", with the cause kept reachable.
  static Error Wrap(std::string_view context, const Error& cause) {
    Error e(std::string(context) + ": " + cause.message_);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The first detail of type T in this error or its causes, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->detail_) {
        if (const T* d = std::any_cast<T>(e->detail_.get())) return d;
      }
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> detail_;
};

}  // namespace vantrel
