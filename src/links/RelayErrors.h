#pragma once
// Failures of an outward TLS link, sorted so a receive loop can tell a quiet
// peer from a lost one.
#include <stdexcept>
#include <string>
#include <system_error>

#include "Device/exceptions.h"

namespace quillon {

// A read or write ran out of its time limit; the connection still stands.
using LinkTimeout = TimeoutError;

// The TLS layer failed: handshake, certificate, record.
class TlsError : public std::runtime_error {
 public:
  explicit TlsError(const std::string& what) : std::runtime_error(what) {}
};

// An operating-system error of the socket; code() tells refusal and reset apart.
class LinkSocketError : public std::system_error {
 public:
  LinkSocketError(int err, const std::string& what) : std::system_error(err, std::generic_category(), what) {}
};

}  // namespace quillon
