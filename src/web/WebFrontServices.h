#pragma once
// What the web front reaches of the running service: the Manager
// implements it, tests give their own.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon {

// One connected instrument as the support archive sees it.
struct InstrumentSetupSource {
  std::string type;
  std::string serial;
  // The instrument's current setup file, or none; throws when it is gone.
  std::function<std::optional<std::string>()> downloadSetup;
};

class WebFrontServices {
 public:
  virtual ~WebFrontServices() = default;
  // The HTTP API server's port; none before it exists.
  virtual std::optional<int> api_port() = 0;
  // The WebSocket server's listening port; none while it does not listen.
  virtual std::optional<int> websocket_port() = 0;
  // The connected instruments (docked ones included, the weather station
  // not); throws when the list cannot be read.
  virtual std::vector<InstrumentSetupSource> instruments() = 0;
  // Whether the caller may download the support archive, and the refusal.
  virtual std::pair<bool, std::string> validate_log_download(const std::string& client_ip,
                                                             const std::string& token) = 0;
};

}  // namespace quillon
