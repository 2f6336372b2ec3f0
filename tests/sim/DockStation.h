#pragma once
// A simulated docking station: its own identity and listing, and the relay
// commands that carry bytes to and from the instruments in its slots.
// DockStationLink plugs it into the gateway as a USB link. Thread-safe.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Device/links/ConnectionInterface.h"
#include "Device/links/TransactionLock.h"
#include "Device/links/UsbDeviceRef.h"
#include "sim/Instrument.h"

namespace quillon::sim {

struct DockStationConfig {
  std::string serial = "777001";
  std::string type = "415";
  std::string subtype = "3";
  std::size_t slots = 4;
  int room = 4096;        // bytes the station takes per instrument
  int packet = 64;        // bytes per USB packet of its replies
  int relayChunk = 2048;  // most bytes one relay read reply carries
};

class DockStation {
 public:
  explicit DockStation(DockStationConfig config = {});

  void dock(std::size_t slot, std::shared_ptr<Instrument> instrument);
  void undock(std::size_t slot);
  // The next `times` replies to commands that begin with `prefix` are `reply`.
  void script(std::string prefix, std::string reply, int times = 1);

  // Bytes from the gateway; replies become packets.
  void feed(std::string_view bytes);
  // The next packet; none when nothing is pending.
  std::optional<std::string> next_packet();
  void drop_output();

  std::vector<std::string> commands() const;
  const DockStationConfig& config() const { return config_; }

 private:
  std::string answer_locked(const std::string& command);
  void push_locked(const std::string& reply);
  std::shared_ptr<Instrument> find_locked(const std::string& serial) const;

  mutable std::mutex mutex_;
  DockStationConfig config_;
  std::vector<std::shared_ptr<Instrument>> slots_;
  std::map<std::string, std::string> outbox_;   // instrument serial -> bytes it sent
  std::map<std::string, std::string> inbox_;    // instrument serial -> unframed bytes
  std::string pending_;
  std::string dataFor_;
  std::size_t dataLeft_ = 0;
  std::deque<std::string> packets_;
  std::vector<std::pair<std::string, std::pair<std::string, int>>> scripts_;
  std::vector<std::string> commands_;
};

// The station as the gateway's USB link to it: packet reads, a transaction
// lock, a USB device reference; unplug() makes every use fail as a vanished
// device does.
class DockStationLink : public ConnectionInterface, public UsbDeviceCarrier {
 public:
  DockStationLink(std::shared_ptr<DockStation> station, UsbDeviceRef dev);

  void write(std::string_view command, int timeout, bool add_to_Log = true) override;
  std::string read(int timeout) override;
  void begin_transaction() override { lock_.begin(); }
  void end_transaction() override { lock_.end(); }
  void clear_queue() override;
  std::optional<UsbDeviceRef> usb_device() const override { return dev_; }

  void unplug() { unplugged_ = true; }
  // Writes and reads seen, in order ("W:" or "R:" and the bytes).
  std::vector<std::string> traffic() const;

 private:
  std::shared_ptr<DockStation> station_;
  UsbDeviceRef dev_;
  TransactionLock lock_;
  std::atomic<bool> unplugged_{false};
  mutable std::mutex traffic_mutex_;
  std::vector<std::string> traffic_;
};

}  // namespace quillon::sim
