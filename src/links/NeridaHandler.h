#pragma once
// Runs one cloud relay request on an instrument: the commands one after
// another, each reply sent at once on the relay connection (the first behind
// a header with the request id), and the relay's system queries answered by
// the gateway itself. Keeps nothing from one request to the next.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/Logger.h"
#include "links/TlsConnection.h"

namespace quillon {

class ConnectionInterface;
class connectionHelper;

struct NeridaHandlerSettings {
  std::string sharedText;  // mixed into the challenge answer; never logged
  std::string unitSerial;  // QG500Serial, empty off the unit
  std::string version;     // quillonVersion
  std::string system;      // "linux", "windows", "darwin"
  // A payload announced by "#9,6," is read until this many bytes at most ...
  std::size_t maxPayload = 1024 * 1024;
  // ... have arrived, or this time has passed.
  std::chrono::milliseconds payloadTimeout{45000};
  std::chrono::milliseconds exchangeTimeout{15000};
  LoggerClass* log = nullptr;
};

// An announced payload length that is not a decimal count within the bound.
class BadPayloadLength : public std::runtime_error {
 public:
  explicit BadPayloadLength(const std::string& what) : std::runtime_error(what) {}
};

class NeridaHandler {
 public:
  NeridaHandler(std::shared_ptr<connectionHelper> connection, std::string deviceSerial, std::string devtype,
                NeridaHandlerSettings settings);

  // Every reply of the request joined, or "" when a send failed. With a null
  // `sock` nothing is sent and a payload command fails.
  std::string handleRequest(const std::string& request, RelayStream* sock = nullptr);
  // The reply behind its header, or `resp` itself when `pre` is empty.
  // Throws on an empty reply.
  static std::string checkStarting(const std::string& pre, const std::string& resp);
  // The gateway's own answer to a system query, or `realResp`.
  std::string checkResp(const std::string& request, const std::string& realResp) const;

  const std::string& devserial() const { return devserial_; }
  const std::string& devtype() const { return devtype_; }

 private:
  std::optional<std::string> run_command(const std::string& command);
  std::string read_payload(const std::string& command, RelayStream* sock);
  LoggerClass& log() const { return settings_.log ? *settings_.log : logger(); }

  std::shared_ptr<ConnectionInterface> connection_;
  std::shared_ptr<connectionHelper> helper_;
  const std::string devserial_;
  const std::string devtype_;
  const NeridaHandlerSettings settings_;
};

// Upper-case hex MD5 of the shared text, serial and challenge.
std::string challenge_answer(const std::string& sharedText, const std::string& serial, const std::string& challenge);

}  // namespace quillon
