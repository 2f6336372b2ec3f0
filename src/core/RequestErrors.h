#pragma once
// Failures that reach the requesting client: requestException's text is
// given to the client word for word; ChainedError keeps the failure that
// caused it. Every layer may raise them, so they live in core.
#include <exception>
#include <stdexcept>
#include <string>

namespace quillon {

// A failure whose text the requesting client receives word for word.
class requestException : public std::runtime_error {
 public:
  explicit requestException(const std::string& message) : std::runtime_error(message) {}
};

// A failure that carries the failure that caused it; what() shows both as
// "message: cause".
class ChainedError : public std::runtime_error {
 public:
  ChainedError(const std::string& message, const std::exception& cause)
      : std::runtime_error(message + ": " + cause.what()), message_(message), cause_text_(cause.what()) {}
  ChainedError(const std::string& message, const std::string& cause_text)
      : std::runtime_error(message + ": " + cause_text), message_(message), cause_text_(cause_text) {}
  const std::string& message() const { return message_; }
  const std::string& cause_text() const { return cause_text_; }

 private:
  std::string message_;
  std::string cause_text_;
};

}  // namespace quillon
