#pragma once
// A device's link to the remote-access cloud service. The real link lives in
// a higher layer; the composition root installs its factory. Until then
// StandInCloudRelayLink stands in: it never connects.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quillon {

class connectionHelper;

class CloudRelayLink {
 public:
  virtual ~CloudRelayLink() = default;
  // Stops the link for good; it is not reopened.
  virtual void close() = 0;
  // True while a connection to the cloud service stands. Lock-free read.
  virtual bool isConnected() const = 0;
};

// Builds and starts a link for (protocol object, serial, type code); returns at once.
using CloudRelayFactory = std::function<std::shared_ptr<CloudRelayLink>(
    std::shared_ptr<connectionHelper> connection, const std::string& deviceSerial, const std::string& devtype)>;

// STAND-IN until the cloud relay is wired: an inert link that never connects.
class StandInCloudRelayLink : public CloudRelayLink {
 public:
  void close() override { closed_ = true; }
  bool isConnected() const override { return false; }
  bool closed() const { return closed_; }

 private:
  bool closed_ = false;
};

// The factory devices use when none is given: makes StandInCloudRelayLink
// objects until the composition root installs the real one.
CloudRelayFactory default_cloud_relay_factory();
void set_default_cloud_relay_factory(CloudRelayFactory factory);

}  // namespace quillon
