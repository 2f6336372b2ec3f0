/*
 * Fakes for the hardware and services around devices, so that tests need no USB port, serial port
 * or long pause. ManagerWorld holds the log, registry and sink and hands out DeviceServices that
 * point at them; ManagerRig adds a fake USB library, hot-plug monitor and port list and turns it
 * all into manager settings. On the USB path FakeUsbBackend lists FakeUsbDevice objects, and
 * opening one gives a SimBulkEndpoint that passes commands to a simulated instrument. Services and
 * settings hold plain pointers into the world and the rig, so both must outlive whatever is built
 * from them.
 */
#pragma once
// Shared pieces of the device-manager, docking-station, weather-station and
// USB tests: a world of collaborators for devices and a scripted station link.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Device/ConnectedDevices.h"
#include "Device/DeviceServices.h"
#include "Device/DeviceTestSupport.h"
#include "Device/MeasurementSink.h"
#include "Device/exceptions.h"
#include "Device/links/ConnectionInterface.h"
#include "Device/links/TransactionLock.h"
#include "Device/links/UsbDeviceRef.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"
#include "support/Eventually.h"

namespace quillon::test {

// Collaborators of devices built in a test: own registry, sink and log,
// fast polling, no real pauses.
struct ManagerWorld {
  CaptureLog log;
  ConnectedDevices registry;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  // Each call makes a new FakeClock, while the sink, registry and log are the world's own. Devices
  // from two calls therefore meet in one registry and one log but do not share protocol time.
  DeviceServices services() {
    DeviceServices s;
    s.sink = sink;
    s.registry = &registry;
    s.neridaEnabled = [] { return false; };
    s.log = &log;
    // The interval counts in seconds, so this is 50 ms between polling rounds.
    s.interval = 0.05;
    s.identifyAttempts = 3;
    s.identifyPause = std::chrono::milliseconds(0);
    s.setupPause = std::chrono::milliseconds(0);
    s.protocol.clock = std::make_shared<FakeClock>();  // pauses take no time
    s.protocol.log = &log;
    return s;
  }
};

// A station link that answers from a list of packets and keeps what was written.
class ScriptedStationLink : public ConnectionInterface, public UsbDeviceCarrier {
 public:
  explicit ScriptedStationLink(std::optional<UsbDeviceRef> dev = UsbDeviceRef{1, 5, std::nullopt})
      : ConnectionInterface(4000, 64), dev_(dev) {
    con_type = connectionEnum::USB;
  }
  // Writing only records the command. Replies come from the packet list alone, so a test must
  // queue them in the order the code under test will read.
  void write(std::string_view command, int, bool = true) override {
    std::lock_guard lock(mutex_);
    written_.emplace_back(command);
  }
  // An empty list gives an empty string rather than an error. The packet is removed before the two
  // failure words are checked, so a failure is used up and the next read goes on with the packet
  // behind it. Empty and failing reads count in reads_ too.
  std::string read(int) override {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (packets_.empty()) return {};
    std::string p = packets_.front();
    packets_.pop_front();
    if (p == "!fail") throw std::runtime_error("read failed");
    if (p == "!gone") throw Disconnected();
    return p;
  }
  void begin_transaction() override { lock_.begin(); }
  void end_transaction() override { lock_.end(); }
  // Counts the call but leaves the scripted packets in place, so replies queued before a clearing
  // are still delivered after it.
  void clear_queue() override { ++clears_; }
  std::optional<UsbDeviceRef> usb_device() const override { return dev_; }

  // Appends behind packets not yet read. The lock lets a test add more while another thread is
  // reading.
  void add(std::vector<std::string> packets) {
    std::lock_guard lock(mutex_);
    for (auto& p : packets) packets_.push_back(std::move(p));
  }
  std::vector<std::string> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  void forget_written() {
    std::lock_guard lock(mutex_);
    written_.clear();
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  bool held() const { return lock_.held(); }
  int clears_ = 0;

 private:
  std::optional<UsbDeviceRef> dev_;
  mutable std::mutex mutex_;
  std::deque<std::string> packets_;
  std::vector<std::string> written_;
  int reads_ = 0;
  TransactionLock lock_;
};

}  // namespace quillon::test

#include "Device/discovery/DeviceCommunication.h"
#include "sim/InProcessLink.h"
#include "sim/Instrument.h"

namespace quillon::test {

// A USB library with a table of devices and a hot-plug monitor the test drives.
struct FakeUsbDevice : UsbFoundDevice {
  int bus_ = 1, address_ = 1;
  std::vector<std::uint8_t> endpoints = {0x01, 0x81};
  bool hasInterface = true;
  bool configUnreadable = false;
  int openFailures = 0;  // opens that fail before one works (a node not ready yet)
  // Counts failed opens too: with openFailures = 2 the first two calls throw, the third works and
  // opens is 3.
  int opens = 0;
  std::shared_ptr<sim::Instrument> instrument;  // answers over the bulk endpoints

  int bus() const override { return bus_; }
  int address() const override { return address_; }
  void set_configuration() override {}
  bool kernel_driver_active(int) override { return false; }
  void detach_kernel_driver(int) override {}
  // Three outcomes for the caller to handle: an exception, no interface at all, or the endpoint
  // list. An unreadable configuration wins over hasInterface.
  std::optional<std::vector<std::uint8_t>> interface0_endpoints() override {
    if (configUnreadable) throw std::runtime_error("active configuration unreadable");
    if (!hasInterface) return std::nullopt;
    return endpoints;
  }
  Opened open(std::uint8_t, std::uint8_t) override;
};

// Bulk endpoints in front of a simulated instrument: OUT bytes are framed
// into commands, replies come back in packets of 64.
class SimBulkEndpoint : public EndPoint {
 public:
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<sim::Instrument> instrument;
    std::string input, output;
    std::atomic<bool> gone{false};
  };
  explicit SimBulkEndpoint(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void write(std::string_view data, int = 1000) override {
    if (s_->gone) throw Disconnected();
    std::lock_guard lock(s_->mutex);
    // Bytes join whatever input still holds, and framing sees the whole buffer. One write may
    // yield several commands, whose replies are run together in output; a silent plan adds
    // nothing.
    s_->input.append(data);
    for (const auto& cmd : s_->instrument->frame(s_->input)) {
      auto plan = s_->instrument->plan(cmd);
      if (!plan.silent) s_->output += plan.reply;
    }
  }
  std::string read(int, int = 1000) override {
    if (s_->gone) throw Disconnected();
    std::lock_guard lock(s_->mutex);
    // With nothing to deliver the timeout error comes at once instead of after the given time, so
    // tests do not wait for it.
    if (s_->output.empty()) throw UsbError(-7, "LIBUSB_ERROR_TIMEOUT");
    // A reply of 150 bytes leaves as 64, 64 and 22 bytes, and the read after that times out.
    std::string chunk = s_->output.substr(0, 64);
    s_->output.erase(0, chunk.size());
    return chunk;
  }

 private:
  std::shared_ptr<Shared> s_;
};

inline UsbFoundDevice::Opened FakeUsbDevice::open(std::uint8_t, std::uint8_t) {
  ++opens;
  if (openFailures > 0) {
    --openFailures;
    throw UsbError(-3, "LIBUSB_ERROR_ACCESS");
  }
  // Each successful open starts with empty buffers, but on the same instrument, whose state
  // carries over from one opening to the next.
  auto shared = std::make_shared<SimBulkEndpoint::Shared>();
  shared->instrument = instrument;
  Opened o;
  o.ep = std::make_shared<SimBulkEndpoint>(shared);
  // One object serves both directions, because a reply is produced inside write and must be found
  // by read in the same shared buffers.
  o.ep_in = o.ep;
  o.handle = shared;
  return o;
}

class FakeUsbBackend : public UsbBackend {
 public:
  bool available() const override { return available_; }
  std::vector<std::shared_ptr<UsbFoundDevice>> enumerate(std::uint16_t vendor) override {
    std::lock_guard lock(mutex_);
    // Count and vendor are noted before the failure is thrown, so a test can see attempts that
    // failed.
    ++enumerations;
    lastVendor = vendor;
    if (failEnumeration) throw std::runtime_error("enumeration failed");
    // The list is a copy but the devices in it are shared, so a test can still change a device
    // after it was enumerated.
    return {devices_.begin(), devices_.end()};
  }
  bool use_library(const std::filesystem::path&) override { return true; }
  void set(std::vector<std::shared_ptr<FakeUsbDevice>> d) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(d);
  }

  bool available_ = true;
  bool failEnumeration = false;
  int enumerations = 0;
  std::uint16_t lastVendor = 0;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeUsbDevice>> devices_;
};

class FakeHotplug : public UsbHotplugMonitor {
 public:
  void start(Callback add, Callback remove) override {
    add_ = std::move(add);
    remove_ = std::move(remove);
    started = true;
  }
  void stop() override { stopped = true; }
  // Runs the stored callback on the test's own thread and returns when it is done. start must have
  // come first; stop only sets a flag, so events still get through after it.
  void plug(const std::string& id, const Properties& p) { add_(id, p); }
  void unplug(const std::string& id, const Properties& p) { remove_(id, p); }
  bool started = false, stopped = false;

 private:
  Callback add_, remove_;
};

// A device manager on test collaborators; discovery threads only when asked.
struct ManagerRig {
  // Declared first and so destroyed last: the other members are gone before the log and registry
  // are.
  ManagerWorld world;
  std::shared_ptr<FakeUsbBackend> usb = std::make_shared<FakeUsbBackend>();
  std::shared_ptr<FakeHotplug> hotplug = std::make_shared<FakeHotplug>();
  std::shared_ptr<StandInAutoDownloadRegistrar> dav = std::make_shared<StandInAutoDownloadRegistrar>();
  Json app = {{"deviceTcpServer", false}, {"deviceTcpPort", 8888}, {"autoDownload", {{"path", "/store"}}}};
  std::vector<SerialPortRecord> ports;
  std::mutex ports_mutex;

  DeviceManagerSettings settings(const std::string& system = "linux") {
    DeviceManagerSettings s;
    s.configGet = [this](const std::string& key, const Json& fallback) {
      // Looks into app at each call, so a test can change a setting after the settings object was
      // made.
      return app.contains(key) ? app[key] : fallback;
    };
    s.basePath = "/data";
    s.registry = &world.registry;
    s.deviceServices = world.services();
    s.dock.link.pause = [](std::chrono::milliseconds) {};
    s.system = system;
    s.usb = usb;
    s.hotplug = hotplug;
    s.arrivalRetryPause = std::chrono::milliseconds(1);
    s.serialLister = [this] {
      // The lock lets a test change ports while a discovery thread is listing them.
      std::lock_guard lock(ports_mutex);
      return ports;
    };
    s.serialInterval = 0.01;
    s.tcp.bindAddress = "127.0.0.1";
    s.tcp.link.drainPause = std::chrono::milliseconds(10);
    s.querySleep = [](std::chrono::milliseconds) {};
    s.makeAutoDownloader = [this](const std::string&, const std::string&, std::shared_ptr<PartSizeChooser>) {
      // Each request gets the same registrar, which is how settle can find the devices handed to
      // it.
      return dav;
    };
    s.startDiscovery = false;
    s.log = &world.log;
    return s;
  }
  // Every instrument told to stop, and its polling ended, before the
  // world it logs to goes away.
  void settle() {
    // The copies keep the devices alive while the registry is emptied. A device known to both
    // registrar and registry is listed twice and so gets disconnected twice.
    std::vector<std::shared_ptr<Device>> devices = dav->devices();
    for (const auto& d : world.registry.entries_of<Device>()) devices.push_back(d);
    world.registry.clear();
    for (const auto& d : devices) {
      d->disconnected();
      // Only a device whose loop was started has an end of polling to wait for.
      if (d->loopStarted()) eventually([&] { return d->loopStopped(); });
    }
  }
  ~ManagerRig() { settle(); }
};

// A simulated instrument whose setup reply carries what a polling round reads.
inline sim::InstrumentConfig polled_config(const std::string& serial, const std::string& type = "410") {
  sim::InstrumentConfig c;
  c.serial = serial;
  c.type = type;
  c.general = kPolledGeneral;
  return c;
}

// An instrument object on an in-process simulated instrument.
inline std::shared_ptr<Device> sim_device(ManagerWorld& world, const std::string& serial,
                                          const std::string& type = "410") {
  // The device keeps pointers into world, which must outlive it. Adding it to the registry is left
  // to the caller, and settle finds only devices that were registered.
  auto c = polled_config(serial, type);
  auto link = std::make_shared<sim::InProcessLink>(std::make_shared<sim::Instrument>(c));
  return std::make_shared<Device>(link, type, "1", false, world.services());
}

}  // namespace quillon::test
