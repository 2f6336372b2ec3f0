#pragma once
// Failure types of the device layer. Everything else is a plain
// std::runtime_error; handlers that treat these apart catch them first.
#include <exception>
#include <stdexcept>
#include <string>

namespace quillon {

// The instrument behind a link is gone. Carries no text.
class Disconnected : public std::runtime_error {
 public:
  Disconnected() : std::runtime_error("") {}
};

// A failure whose text the requesting client receives word for word.
class requestException : public std::runtime_error {
 public:
  explicit requestException(const std::string& message) : std::runtime_error(message) {}
};

// Nothing arrived within a read's time-out (serial and TCP links). The part
// read tells it apart from every other failure.
class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(const std::string& message) : std::runtime_error(message) {}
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
