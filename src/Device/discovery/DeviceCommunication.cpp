/*
 * Runs device discovery for the process and keeps the books on what was found. USB scans, serial
 * arrivals and TCP links each produce a ConnectionInterface; USB and TCP links go through
 * handleNewDeviceInterface, which identifies them, while a serial port is probed on the spot, and
 * instruments from all of them end in addDevice. A USB address is claimed in dev_nodes_ before its
 * device is opened, so overlapping scans do not take it up twice, and is released when the device
 * goes or could not be opened. Monitor callbacks, the start-up scan and callers' threads share the
 * lists under mutex_, which is let go before devices, docks or the registry are called.
 */
#include "Device/discovery/DeviceCommunication.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "Device/discovery/PollingUsbMonitor.h"
#include "Device/discovery/deviceFactory.h"
#include "Device/links/LoggingConnection.h"
#include "Device/links/SerialConnection.h"
#include "Device/links/WindowsUSBEndpoint.h"
#include "core/BuildParams.h"
#include "core/Config.h"
#include "core/Constants.h"
#include "core/HostHelpers.h"
#include "core/Numbers.h"
#include "core/ProcessInstance.h"
#include "core/ThreadJoin.h"

namespace quillon {
namespace {

// A serial port with this vendor and product pair is treated as a weather station; other ports are
// asked for an instrument type.
constexpr int kAdapterVendor = 0x0403;
constexpr int kAdapterProduct = 0x6001;

// Pads to four lower-case digits, so 0x403 gives "0403". Vendor ids are compared as text, so both
// sides need this same form.
std::string hex4(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

bool is_adapter(const SerialPortRecord& p) { return p.vid == kAdapterVendor && p.pid == kAdapterProduct; }

// A map as the log shows it: {'KEY': 'value', ...}.
std::string properties_text(const UsbHotplugMonitor::Properties& info) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : info) {
    out += (first ? "" : ", ") + quoted_text(k) + ": " + quoted_text(v);
    first = false;
  }
  return out + "}";
}

// Gives none for text that does not parse, so callers can tell a malformed id from the number 0.
std::optional<long long> decimal(std::string_view text) {
  const auto v = parse_int(text, 10, NumberSyntax{.allow_blanks = false, .allow_underscores = false, .allow_non_finite = false});
  if (!v) return std::nullopt;
  return static_cast<long long>(*v);
}

// A type code is letters and digits; "?" or another item is none.
bool is_type_code(const std::string& code) {
  // The cast to unsigned char is needed because std::isalnum is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  return !code.empty() && code.size() <= 16 &&
         std::all_of(code.begin(), code.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::string kernel_name() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.sysname;
}

// Decides as Python would: null, false, 0, "" and an empty list or object are false. The text "0"
// or "false" is not empty and so counts as true.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

}  // namespace

// The order matters: each default is filled in before the settings that are copied from it, and
// basePath is final before the database and store paths are built from it.
DeviceCommunication::DeviceCommunication(DeviceManagerSettings settings) : settings_(std::move(settings)) {
  if (!settings_.configGet) {
    settings_.configGet = [](const std::string& key, const Json& fallback) { return config().get(key, fallback); };
  }
  if (settings_.basePath.empty()) settings_.basePath = constants().basePath;
  if (settings_.system.empty()) settings_.system = build_params().system;
  if (settings_.executableFolder.empty()) settings_.executableFolder = getExecutedPath().parent_path();
  // Resolved before the device services and the dock settings, which must share this registry;
  // otherwise docked instruments would be registered where parse_devices does not look.
  registry_ = settings_.registry ? settings_.registry : &ConnectedDevices::instance();
  if (!settings_.deviceServices.registry) settings_.deviceServices.registry = registry_;
  if (!settings_.deviceServices.log) settings_.deviceServices.log = settings_.log;
  settings_.dock.registry = registry_;
  // Copied after the registry and log were filled in above, so instruments behind a dock get the
  // same services as directly connected ones.
  settings_.dock.deviceServices = settings_.deviceServices;
  if (!settings_.dock.log) settings_.dock.log = settings_.log;
  if (!settings_.dock.querySleep) settings_.dock.querySleep = settings_.querySleep;
  if (!settings_.meteo.log) settings_.meteo.log = settings_.log;
  if (!settings_.meteo.sink) settings_.meteo.sink = settings_.deviceServices.sink;
  if (!settings_.openSerial) {
    settings_.openSerial = [](const std::string& device) { return std::make_shared<SerialConnection>(device); };
  }
  if (!settings_.tcpPortGiven) {
    auto get = settings_.configGet;
    // The port is looked up at each call instead of being stored here, so a later start of the
    // server can see a changed setting. A value that is not an integer, such as "9000" as text,
    // falls back to 8888.
    settings_.tcp.port = [get] {
      const Json port = get("deviceTcpPort", 8888);
      return port.is_number_integer() ? port.get<int>() : 8888;
    };
  }

  // Seconds a networked instrument may stay silent on an asked command
  // before it counts as lost (30 unless set).
  const Json silence = settings_.configGet("deviceTcpDeadPeerSeconds", nullptr);
  // Values outside 1 to 3600 seconds, and values that are not numbers, leave the link's existing
  // limit in place. A setting of 2.5 becomes 2500 ms.
  if (silence.is_number() && silence.get<double>() >= 1 && silence.get<double>() <= 3600) {
    settings_.tcp.link.deadPeerAfter = std::chrono::milliseconds(static_cast<long long>(silence.get<double>() * 1000));
  }

  const Json autoDownload = settings_.configGet("autoDownload", Json::object());
  // Made before the downloader, which receives this same chooser; addDevice later clears a lost
  // instrument's entry in it.
  dsc = settings_.makePartSizeChooser ? settings_.makePartSizeChooser() : std::make_shared<StandInPartSizeChooser>();
  dbPath_ = (settings_.basePath / "database.db").string();
  // Without a path setting the store is the folder "dav" in the data folder
  // (never the working directory).
  storeFolder_ = (settings_.basePath / "dav").string();
  if (autoDownload.is_object() && autoDownload.contains("path")) {
    if (autoDownload["path"].is_string()) {
      storeFolder_ = autoDownload["path"].get<std::string>();
    } else {
      // A wrong type is logged and the default folder stays in force, so a bad setting does not
      // stop the manager from being built.
      log().error("the autoDownload path is not a text: " + to_reply_text(autoDownload["path"]));
    }
  }
  dav = settings_.makeAutoDownloader ? settings_.makeAutoDownloader(storeFolder_, dbPath_, dsc)
                                     : std::make_shared<StandInAutoDownloadRegistrar>();
  if (settings_.startDiscovery) {
    _initialize();
  } else {
    // Built but not started, so TCP handling can still be used when discovery is off.
    tcpmonitor = std::make_unique<TCPMonitor>(
        [this](std::shared_ptr<TCPConnection> link) { return handleNewDeviceInterface(std::move(link)); }, settings_.tcp);
  }
}

// The monitors' callbacks and the scan thread use this object, so they are stopped and joined
// before its members are destroyed. Destroying a std::thread that is still joinable would also end
// the process.
DeviceCommunication::~DeviceCommunication() {
  if (monitor_) monitor_->stop();
  if (serial_monitor_) serial_monitor_->stop();
  if (tcpmonitor) tcpmonitor->stop();
  join_startup_scan();
}

void DeviceCommunication::_initialize() {
  // Must come first: the polling lister below copies this pointer, and the start-up scan uses it
  // from its own thread.
  if (!settings_.usb) settings_.usb = make_libusb_backend();
  auto hot = settings_.hotplug;
  if (!hot) {
    if (settings_.system == "linux") {
      hot = make_udev_monitor();
    } else {
      // No udev: list the instruments' devices every 2 s and report changes.
      const auto vendor = settings_.instrumentUsbVendorId;
      // The id is written the way vendor_text reads it back on each system: decimal on macOS, four
      // hex digits elsewhere. A vendor of 0x0403 would be "1027" on macOS and "0403" on Windows.
      Properties props = {{"ID_VENDOR_ID", settings_.system == "darwin" ? std::to_string(vendor) : hex4(vendor)}};
      PollingUsbMonitor::Lister lister;
      if (settings_.system == "windows") {
        // The library is loaded once for the listing, which logs nothing.
        lister = [this, lib = std::shared_ptr<const VelmorFunctions>()]() mutable {
          // The library is kept in the lambda's own state, which is why the lambda is mutable;
          // later polls reuse it.
          if (!lib) lib = loadLib(windows_platform(), log());
          std::set<std::string> ids;
          // One entry more than the count passed to the library, and all zero at the start, so
          // unused slots can be told from device numbers by the zero test below.
          std::uint32_t table[128] = {};
          std::int32_t count = 0;
          if (!lib->GetDevicesList || lib->GetDevicesList(table, 127, &count) != 0) return ids;
          for (auto n : table) {
            if (n != 0) ids.insert(std::to_string(n));
          }
          return ids;
        };
      } else {
        lister = [usb = settings_.usb, vendor] {
          std::set<std::string> ids;
          if (!usb->available()) return ids;
          // The id joins bus and address, for example "1-7", because an address alone is unique
          // only within its bus.
          for (const auto& d : usb->enumerate(vendor))
            ids.insert(std::to_string(d->bus()) + "-" + std::to_string(d->address()));
          return ids;
        };
      }
      hot = std::make_shared<PollingUsbMonitor>(std::move(lister), std::move(props));
    }
  }
  monitor_ = hot;
  monitor_->start(
      [this](const std::string& id, const Properties& info) {
        // Failures are logged here so that an error with one device does not travel up into the
        // monitor that made the call.
        try {
          _on_usb_connect(id, info);
        } catch (const std::exception& e) {
          log().error("USB arrival", e);
        }
      },
      [this](const std::string& id, const Properties& info) {
        try {
          _on_usb_disconnect(id, info);
        } catch (const std::exception& e) {
          log().error("USB removal", e);
        }
      });
  serial_monitor_ = std::make_unique<SerialMonitor>([this](const SerialPortRecord& p) { onSerialConnected(p); },
                                                    [this](const SerialPortRecord& p) { onSerialDisconnected(p); },
                                                    settings_.serialInterval, settings_.serialLister);
  serial_monitor_->start();
  tcpmonitor = std::make_unique<TCPMonitor>(
      [this](std::shared_ptr<TCPConnection> link) { return handleNewDeviceInterface(std::move(link)); }, settings_.tcp);
  // With the setting absent or false the monitor exists but does not listen until something
  // restarts it.
  if (truthy(settings_.configGet("deviceTcpServer", nullptr))) tcpmonitor->restart();
  // The scan opens and queries devices, which can take long, so it runs on its own thread and the
  // constructor does not wait for it. An exception leaving a thread function would end the
  // process, hence the catch for everything.
  startupScan_ = std::thread([this] {
    try {
      update_usb_devices();
    } catch (const std::exception& e) {
      log().error("USB start-up scan", e);
    } catch (...) {
      log().error("USB start-up scan", "unknown error");
    }
  });
}

// The self check matters because a thread that joins itself would deadlock or throw.
void DeviceCommunication::join_startup_scan() { join_unless_self(startupScan_); }

// Prefers the port the TCP monitor reports; without one it asks the setting, and 8888 is the last
// resort.
int DeviceCommunication::tcp_port() const {
  if (tcpmonitor) {
    if (auto p = tcpmonitor->port()) return *p;
  }
  return settings_.tcp.port ? settings_.tcp.port() : 8888;
}

// ---- the two doors ----

std::shared_ptr<Dock> DeviceCommunication::make_dock(std::shared_ptr<ConnectionInterface> inter, int period) {
  return std::make_shared<Dock>(std::move(inter), period, settings_.dock);
}

bool DeviceCommunication::handleNewDeviceInterface(std::shared_ptr<ConnectionInterface> devInterface) {
  std::unique_ptr<deviceFactory> factory;
  try {
    // The factory identifies the link while it is constructed, so an exception here means the link
    // could not be identified and is refused.
    factory = std::make_unique<deviceFactory>(devInterface, settings_.querySleep);
  } catch (const std::exception& e) {
    log().error("creating device ", e);
    return false;
  }
  if (factory->isDock()) {
    log().info("general", "Creating device type " + factory->type() + " subtype " + factory->subtype());
    log().info("general", "Dock detected");
    // The dock gets the factory's interface rather than the one passed in, so it goes on with the
    // link the factory settled on.
    auto dock = make_dock(factory->interface(), 4);
    // Both handlers are set before startPeriodicDock, because polling may report a docked
    // instrument at once and would otherwise find no receiver. Docked instruments then take the
    // same path as direct ones.
    dock->newDevicehandler = [this](std::shared_ptr<Device> d) { addDevice(std::move(d)); };
    dock->removedDeviceHandler = [this](std::shared_ptr<Device> d) {
      if (d) removedDevice(*d);
    };
    {
      // The braces end the lock before the dock is started, since starting it can lead back into
      // this object.
      MutexLock lock(mutex_);
      // A station whose polling has ended is gone for good; a replugged one
      // comes back as a new object, so the list does not grow over months.
      std::erase_if(docks_, [](const std::shared_ptr<Dock>& old) { return old->polling_ended(); });
      docks_.push_back(dock);
    }
    dock->startPeriodicDock();
    return true;
  }
  auto made = factory->create(settings_.deviceServices);
  // A null result and an object that is not a Device both fail the cast, and the link is then
  // reported as refused.
  if (auto device = std::dynamic_pointer_cast<Device>(made)) {
    log().info("connection", "Adding device");
    addDevice(std::move(device));
    return true;
  }
  return false;
}

// The steps are ordered: the downloader is told of the serial before the registry shows the
// device, the loss handler is in place before the loop can detect a loss, and the downloader gets
// the device once its loop has been started.
void DeviceCommunication::addDevice(std::shared_ptr<Device> d) {
  if (!d) return;
  dav->expect_device(d->serial());
  registry_->add_device(d);
  // Captures the chooser and the serial by value, not the device: holding the device in its own
  // handler would keep it alive for good, and capturing this would tie the handler to the
  // manager's lifetime.
  d->when_lost([sizes = dsc, serial = d->serial()] { sizes->forget(serial); });
  d->startLoop();
  dav->add_device(d);
}

void DeviceCommunication::removedDevice(disConnectable& device) { registry_->remove_device(device); }

// ---- selection ----

std::vector<std::shared_ptr<disConnectable>> DeviceCommunication::parse_devices(const Json& requestedDevices) const {
  const auto entries = registry_->get_devices();
  if (!truthy(requestedDevices)) return entries;
  // A selection that is not a list is an error only when something is registered; with an empty
  // registry the answer is an empty list either way.
  if (!requestedDevices.is_array()) {
    if (entries.empty()) return {};
    throw std::invalid_argument("the devices to select must be a list of serials");
  }
  std::vector<std::shared_ptr<disConnectable>> out;
  for (const auto& entry : entries) {
    const auto* device = dynamic_cast<const Device*>(entry.get());
    if (!device) continue;  // a weather station has no serial to be named by
    for (const auto& wanted : requestedDevices) {
      bool match = false;
      if (wanted.is_string()) {
        match = *device == std::string_view(wanted.get_ref<const std::string&>());
      } else if (wanted.is_number_integer()) {
        // Unsigned values above INT64_MAX are refused before the conversion, which would wrap
        // them: 18446744073709551615 would turn into -1 and could be compared as that. Numbers
        // with a fraction match nothing.
        match = wanted.is_number_unsigned() && wanted.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                    ? false
                    : *device == wanted.get<long long>();
      }
      if (match) {
        out.push_back(entry);
        // Stops at the first match, so an instrument named twice, as in ["12", 12], is returned
        // once.
        break;
      }
    }
  }
  return out;
}

std::vector<std::shared_ptr<Device>> DeviceCommunication::rzDevices() const { return registry_->entries_of<Device>(); }

std::vector<UsbDeviceRef> DeviceCommunication::dev_nodes() const {
  // Returns a copy made under the lock, so callers can loop over it while other threads, or their
  // own loop body, change the list.
  MutexLock lock(mutex_);
  return dev_nodes_;
}

std::vector<std::shared_ptr<Dock>> DeviceCommunication::docks() const {
  MutexLock lock(mutex_);
  return docks_;
}

std::map<std::string, std::shared_ptr<Device>> DeviceCommunication::serialDevices() const {
  MutexLock lock(mutex_);
  return serialDevices_;
}

// The search and the insertion share one lock, so of two scans that reach the same device together
// just one gets true and goes on to open it.
bool DeviceCommunication::claim(const UsbDeviceRef& ref) {
  MutexLock lock(mutex_);
  for (const auto& n : dev_nodes_) {
    if (n.same_device(ref)) return false;
  }
  dev_nodes_.push_back(ref);
  return true;
}

// Does nothing when the device is not listed, so releasing twice is harmless.
void DeviceCommunication::release(const UsbDeviceRef& ref) {
  MutexLock lock(mutex_);
  auto found = std::find_if(dev_nodes_.begin(), dev_nodes_.end(), [&](const auto& n) { return n.same_device(ref); });
  if (found != dev_nodes_.end()) dev_nodes_.erase(found);
}

// The answer can be out of date once the lock is gone. It serves as a cheap early exit; claim
// makes the binding decision.
bool DeviceCommunication::known(const UsbDeviceRef& ref) const {
  MutexLock lock(mutex_);
  return std::any_of(dev_nodes_.begin(), dev_nodes_.end(), [&](const auto& n) { return n.same_device(ref); });
}

// ---- USB: libusb scans ----

void DeviceCommunication::update_usb_devices() {
  // Any system other than Linux and Windows, macOS included, takes the default path.
  if (settings_.system == "linux") _update_usb_devices_linux();
  else if (settings_.system == "windows") _update_usb_devices_windows();
  else _update_usb_devices_default();
}

bool DeviceCommunication::take_up(UsbFoundDevice& device, bool configure_default) {
  const UsbDeviceRef ref{device.bus(), device.address(), std::nullopt};
  if (known(ref)) return false;
  if (configure_default) {
    try {
      // On macOS a kernel driver that holds interface 0 is detached before the configuration is
      // selected.
      if (settings_.system == "darwin" && device.kernel_driver_active(0)) {
        log().info("general", "Detaching kernel driver from device " + std::to_string(ref.address));
        device.detach_kernel_driver(0);
      }
      device.set_configuration();
    } catch (const UsbError& e) {
      // Code 16 is tolerated and the set-up continues; any other USB error gives up on this device
      // without claiming it, so a later scan meets it afresh.
      if (e.code() != 16) {
        log().error("Error setting configuration for device " + std::to_string(ref.address) + ": " + e.what());
        return false;
      }
    } catch (const std::exception& e) {
      log().error("Unhandled error during device configuration for " + std::to_string(ref.address) + ": " + e.what());
      return false;
    }
  } else {
    try {
      device.set_configuration();
    } catch (...) {
      // Linux: a configured device refuses a second selection; nothing lost.
    }
  }
  // Claimed before the set-up talks to the device, so an overlapping scan
  // passes over it instead of taking it up twice.
  if (!claim(ref)) return false;
  std::optional<std::vector<std::uint8_t>> endpoints;
  try {
    endpoints = device.interface0_endpoints();
  } catch (...) {
    release(ref);  // unreadable configuration: tried again at the next scan
    // The rethrow also leaves the caller's loop, so devices further down the list wait for the
    // next scan.
    throw;
  }
  if (!endpoints) {
    log().error("USB device " + ref.text() + " has no interface 0; skipped");
    // The claim is kept on purpose: a device that lacks the interface would fail in the same way
    // at each scan, so it is passed over until its entry is removed.
    return true;
  }
  std::optional<std::uint8_t> out, in;
  for (auto address : *endpoints) {
    // The top bit of an endpoint address gives its direction: 0x02 is OUT and 0x81 is IN. With
    // 0x81, 0x02 and 0x83 the pair becomes out 0x02 and in 0x81, the first of each kind.
    if ((address & 0x80) == 0 && !out) out = address;
    if ((address & 0x80) != 0 && !in) in = address;
  }
  if (!out || !in) {
    log().error("USB device " + ref.text() + " lacks " + (out ? "an IN" : "an OUT") + " endpoint; skipped");
    return true;
  }
  UsbFoundDevice::Opened opened;
  try {
    opened = device.open(*out, *in);
  } catch (const std::exception& e) {
    // Often a device node that is not ready yet: the next scan tries again.
    release(ref);
    log().error("Opening USB device " + ref.text() + " failed: " + e.what());
    return true;
  }
  // From here the claim stays until the device's removal is handled, which keeps later scans from
  // opening a device already in use.
  USB_Device_Connected(UsbDevice{ref.bus, ref.address, opened.handle}, opened.ep, opened.ep_in);
  return true;
}

void DeviceCommunication::_update_usb_devices_linux() {
  log().info("general", "Updating USB devices using Linux-specific method");
  const auto devices = settings_.usb->enumerate(settings_.instrumentUsbVendorId);
  log().info("general", "Detected " + std::to_string(devices.size()) + " devices");
  // False skips the strict configuration step, so a refused selection is ignored and the device is
  // still opened.
  for (const auto& device : devices) take_up(*device, false);
}

// macOS builds ship their own libusb beside the program; use it when present.
void DeviceCommunication::use_bundled_libusb() {
  const auto file = settings_.executableFolder / "libusb-1.0.0.dylib";
  log().info("general", "macOS: Attempting to find libusb at " + file.string());
  std::error_code ec;
  // The overload with an error code does not throw, so an unreadable folder counts as a missing
  // file and the system library is used.
  if (std::filesystem::exists(file, ec)) {
    settings_.usb->use_library(file);
    log().info("general", "macOS: Set backend to use bundled libusb at " + file.string());
  } else {
    log().warning("macOS: Bundled libusb not found at " + file.string() + ". Falling back to system default.");
  }
}

void DeviceCommunication::_update_usb_devices_default() {
  log().info("general", "Updating USB devices using default method for " + kernel_name());
  // Must run before available() is asked, so that the bundled library counts when the system has
  // none of its own.
  if (settings_.system == "darwin") use_bundled_libusb();
  if (!settings_.usb->available()) {
    log().error("FATAL: No USB backend could be found. Please ensure libusb is installed or properly bundled.");
    return;
  }
  const auto devices = settings_.usb->enumerate(settings_.instrumentUsbVendorId);
  for (const auto& device : devices) take_up(*device, true);
}

void DeviceCommunication::USB_Device_Connected(UsbDevice device, std::shared_ptr<EndPoint> ep,
                                               std::shared_ptr<EndPoint> ep_in) {
  log().info("connection", "Device connected");
  auto link = std::make_shared<UsbConnection>(std::move(device), std::move(ep), std::move(ep_in), settings_.log);
  // Runs the identification on the calling thread, so a scan does not move to its next device
  // until this one has answered or failed.
  handleNewDeviceInterface(std::move(link));
}

std::string DeviceCommunication::vendor_text(const Properties& info) const {
  auto found = info.find("ID_VENDOR_ID");
  // An empty text cannot equal the four digits from hex4, so an event without a vendor id is
  // ignored by both handlers.
  if (found == info.end()) return {};
  if (settings_.system == "darwin") {
    const auto number = decimal(found->second);
    if (!number || *number < 0) return found->second;
    // Turns the decimal macOS form into the common one: "1027" becomes "0403". Text that is not a
    // number, or is negative, is returned as it is and then fails the comparison.
    return hex4(static_cast<unsigned>(*number));
  }
  return found->second;
}

void DeviceCommunication::_on_usb_connect(const std::string& device_id, const Properties& device_info) {
  log().warning("USB device connected: model id -  (" + properties_text(device_info) + ")");
  // Events of other vendors stop here, before any scan is spent on them.
  if (vendor_text(device_info) != hex4(settings_.instrumentUsbVendorId)) return;
  update_usb_devices();
  // The arriving device may not be ready to open yet when it is announced.
  if (settings_.system != "linux") return;
  std::optional<UsbDeviceRef> arriving;
  // Takes the last two parts of the path: in "/dev/bus/usb/001/007" the slashes are at 12 and 16,
  // so "001" gives the bus and "007" the address. If either part does not parse, arriving stays
  // empty and no retry is made.
  const auto slash = device_id.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const auto before = device_id.rfind('/', slash - 1);
    const auto bus = decimal(device_id.substr(before == std::string::npos ? 0 : before + 1,
                                              slash - (before == std::string::npos ? 0 : before + 1)));
    const auto address = decimal(device_id.substr(slash + 1));
    if (bus && address) arriving = UsbDeviceRef{static_cast<int>(*bus), static_cast<int>(*address), std::nullopt};
  }
  // Scans again until the device is claimed or the tries run out. With the defaults that is five
  // pauses of 300 ms, 1.5 s in all plus the scans, spent on the monitor's calling thread.
  for (int retry = 0; arriving && retry < settings_.arrivalRetries && !known(*arriving); ++retry) {
    std::this_thread::sleep_for(settings_.arrivalRetryPause);
    update_usb_devices();
  }
}

void DeviceCommunication::_on_usb_disconnect(const std::string& device_id, const Properties& device_info) {
  log().info("connection", "USB device disconnected: model id - (" + properties_text(device_info) + ")");
  if (vendor_text(device_info) != hex4(settings_.instrumentUsbVendorId)) return;
  if (settings_.system == "windows") _usb_disconnectWindows(device_id, device_info);
  else if (settings_.system == "linux") _usb_disconnectLinux(device_id, device_info);
  else if (settings_.system == "darwin") _usb_disconnectMacOS(device_id, device_info);
}

// The predicate decides which USB devices count as gone. Links for which usb_device_of finds no
// device are left alone, so instruments on other kinds of link survive a USB removal.
void DeviceCommunication::remove_instruments_on(const std::function<bool(const UsbDeviceRef&)>& gone) {
  for (const auto& device : registry_->entries_of<Device>()) {
    const auto& link = device->connectionInterface();
    if (!link) continue;
    const auto ref = usb_device_of(*link);
    if (ref && gone(*ref)) removedDevice(*device);
  }
}

void DeviceCommunication::_usb_disconnectLinux(const std::string& device_id, const Properties&) {
  try {
    // /dev/bus/usb/BBB/AAA: the bus and the address on it.
    const auto slash = device_id.rfind('/');
    const auto address = decimal(slash == std::string::npos ? device_id : device_id.substr(slash + 1));
    if (!address) throw std::runtime_error("no device address in " + quoted_text(device_id));
    std::optional<long long> bus;
    if (slash != std::string::npos && slash > 0) {
      const auto before = device_id.rfind('/', slash - 1);
      const std::size_t from = before == std::string::npos ? 0 : before + 1;
      bus = decimal(device_id.substr(from, slash - from));
    }
    // The address alone is not enough: another bus may have a device with the same number, and the
    // wrong instrument would be removed.
    if (!bus) throw std::runtime_error("no bus number in " + quoted_text(device_id));
    const UsbDeviceRef gone{static_cast<int>(*bus), static_cast<int>(*address), std::nullopt};
    // Done before the lock below is taken, because removal calls into the registry and the device.
    remove_instruments_on([&](const UsbDeviceRef& r) { return r.same_device(gone); });
    MutexLock lock(mutex_);
    auto found = std::find_if(dev_nodes_.begin(), dev_nodes_.end(), [&](const auto& n) { return n.same_device(gone); });
    if (found == dev_nodes_.end()) throw std::runtime_error(gone.text() + " was not taken up");
    // Frees the address, so a device that is later given the same bus and address is taken up as
    // new. When the exception above is thrown instead, the lock is released before the handler
    // logs it.
    dev_nodes_.erase(found);
  } catch (const std::exception& e) {
    log().error("Disconnecting usb device " + std::string(e.what()));
  }
}

// The event's id is not used: the devices still present are listed and any instrument whose device
// is missing from that list is removed.
void DeviceCommunication::_usb_disconnectMacOS(const std::string&, const Properties&) {
  use_bundled_libusb();
  const auto devices = settings_.usb->enumerate(settings_.instrumentUsbVendorId);
  std::vector<UsbDeviceRef> present;
  for (const auto& d : devices) present.push_back(UsbDeviceRef{d->bus(), d->address(), std::nullopt});
  {
    MutexLock lock(mutex_);
    dev_nodes_ = present;
  }
  remove_instruments_on([&](const UsbDeviceRef& r) {
    return std::none_of(present.begin(), present.end(), [&](const auto& p) { return p.same_device(r); });
  });
}

// ---- USB: the Windows library ----

VelmorPlatform DeviceCommunication::windows_platform() const {
  VelmorPlatform p = settings_.windows ? *settings_.windows : VelmorPlatform::process();
  // Overrides the platform's own system name, so the library loading follows the same setting as
  // the rest of the manager.
  p.system = settings_.system;
  return p;
}

void DeviceCommunication::_update_usb_devices_windows() {
  // The method is public and can be called without going through update_usb_devices, so it checks
  // the system itself.
  if (settings_.system != "windows") {
    log().error("Windows-specific USB device detection called on non-Windows platform");
    return;
  }
  log().info("general", "Updating USB devices using Windows-specific method");
  try {
    const auto platform = windows_platform();
    const auto lib = loadLib(platform, log());
    const auto numbers = getDeviceList(*lib, settings_.system, log());
    for (const std::uint32_t number : numbers) {
      // The library gives one number and no bus, so a fixed bus value stands in and the number
      // serves as address too. The third field marks the entry as one that _usb_disconnectWindows
      // can check.
      const UsbDeviceRef ref{kWindowsUsbBus, static_cast<int>(number), number};
      if (known(ref)) continue;
      // The inner try keeps one failing device from ending the loop over the others.
      try {
        log().info("general", "Initializing device " + std::to_string(number));
        auto device = std::make_shared<WindowsVelmorDevice>(lib, static_cast<int>(number));
        auto ep = std::make_shared<WindowsUSBEndpoint>(device, true);
        auto ep_in = std::make_shared<WindowsUSBEndpoint>(device, false);
        // Claimed after the device and both endpoints exist, so if building them throws, nothing
        // has to be released and the next scan tries again.
        if (!claim(ref)) continue;
        USB_Device_Connected(UsbDevice{kWindowsUsbBus, static_cast<int>(number), device}, ep, ep_in);
      } catch (const std::exception& e) {
        log().error("Error initializing device " + std::to_string(number) + ": " + e.what());
      }
    }
  } catch (const std::exception& e) {
    log().error("Error in Windows USB device update: " + std::string(e.what()));
  }
}

void DeviceCommunication::_usb_disconnectWindows(const std::string&, const Properties&) {
  const auto platform = windows_platform();
  // Loops over a copy, because release changes dev_nodes_ inside the loop. Entries without a
  // library number are skipped.
  for (const auto& known_ref : dev_nodes()) {
    if (!known_ref.device_number) continue;
    const auto lib = loadLib(platform, log());
    const auto numbers = getDeviceList(*lib, settings_.system, log());
    // Still listed by the library, so this device is not the one that went.
    if (std::find(numbers.begin(), numbers.end(), *known_ref.device_number) != numbers.end()) continue;
    for (const auto& dock : docks()) {
      const auto ref = dock->inter ? usb_device_of(*dock->inter) : std::nullopt;
      if (!ref || !ref->same_device(known_ref)) continue;
      release(known_ref);
      // Called without the lock held, since the teardown can come back through
      // removedDeviceHandler. The list is locked afterwards just to drop the entry, and the copy
      // from docks() keeps the dock alive until then.
      dock->disconnected();
      MutexLock lock(mutex_);
      auto found = std::find(docks_.begin(), docks_.end(), dock);
      if (found != docks_.end()) docks_.erase(found);
    }
    remove_instruments_on([&](const UsbDeviceRef& r) { return r.same_device(known_ref); });
    // Needed for devices with no dock on them; after a dock was handled it finds nothing and does
    // no harm.
    release(known_ref);
  }
}

// ---- serial ports ----

void DeviceCommunication::onSerialConnected(const SerialPortRecord& portInfo) {
  log().info("connection", "Serial device connected: " + portInfo.device + " (" + portInfo.text() + ")");
  if (is_adapter(portInfo)) {
    std::shared_ptr<Meteo> station;
    try {
      // A failure while building the station is logged and the port is dropped, without trying it
      // as an instrument.
      station = settings_.makeMeteo ? settings_.makeMeteo() : std::make_shared<Meteo>(settings_.meteo);
    } catch (const std::exception& e) {
      log().error("Error creating weather station on serial port " + portInfo.device + ": " + e.what());
      return;
    }
    if (station && station->valid()) registry_->add_device(station);
    return;
  }
  std::shared_ptr<Device> device;
  try {
    auto link = settings_.openSerial(portInfo.device);
    auto wrapped = std::make_shared<LoggingConnection>(link, "serial", "unknown", nullptr, 500, settings_.log);
    std::string type;
    try {
      const std::string reply = wrapped->read_singleStr("#1,U?;", true, 5000);
      // The shortest text accepted here is "#1,U;", five characters. It yields an empty type,
      // which is_type_code then refuses.
      if (reply.size() < 5 || reply.rfind("#1,U", 0) != 0 || reply.back() != ';')
        throw std::runtime_error("not a type reply");
      // Cuts off the four leading characters and the closing semicolon: "#1,UAB;" has 7
      // characters, so substr(4, 2) gives "AB". A port that merely echoes the question yields "?",
      // which is refused below.
      type = reply.substr(4, reply.size() - 5);
      if (!is_type_code(type)) throw std::runtime_error("not a type code: " + quoted_text(type));
    } catch (const std::exception&) {
      log().error("creating serial device");
      return;
    }
    device = std::make_shared<Device>(wrapped, type, "1", true, settings_.deviceServices);
    // Declared outside the try so the handler can see it: if a later step throws, the device is
    // taken out of the registry again.
    addDevice(device);
    MutexLock lock(mutex_);
    // Recorded by port name because the unplug event identifies the port and not the instrument.
    // The lock is taken after addDevice has returned.
    serialDevices_[portInfo.device] = device;
  } catch (const std::exception& e) {
    log().error("Error creating device for serial port " + portInfo.device + ": " + e.what());
    // Registered but not recorded by port: its unplugging could not remove it.
    if (device) registry_->remove_device(*device);
  }
}

void DeviceCommunication::onSerialDisconnected(const SerialPortRecord& portInfo) {
  log().info("connection", "Serial device disconnected: " + portInfo.device + " (" + portInfo.description + ")");
  if (is_adapter(portInfo)) {
    // Stations are not recorded by port, so the removal of an adapter takes out each registered
    // station.
    for (const auto& station : registry_->entries_of<Meteo>()) registry_->remove_device(*station);
    return;
  }
  std::shared_ptr<Device> device;
  {
    MutexLock lock(mutex_);
    auto found = serialDevices_.find(portInfo.device);
    // Ports that did not yield an instrument were not recorded, and their removal ends here.
    if (found == serialDevices_.end()) return;
    // The copied pointer keeps the device alive while it is removed with the lock released; the
    // map entry is erased afterwards.
    device = found->second;
  }
  registry_->remove_device(*device);
  MutexLock lock(mutex_);
  serialDevices_.erase(portInfo.device);
}

// ---- the process instance ----

namespace {
using ProcessDevicesManager = ProcessInstance<DeviceCommunication, DeviceManagerSettings>;
}  // namespace

void configure_devices_manager(DeviceManagerSettings settings) {
  ProcessDevicesManager::configure(std::move(settings));
}

bool devices_manager_created() { return ProcessDevicesManager::created(); }

DeviceCommunication& devices_manager() {
  return ProcessDevicesManager::get([](const DeviceManagerSettings& settings) {
    // Installed before the manager is constructed, because the constructor starts discovery and a
    // link may need a dock straight away. Docks made this way use the default dock settings, not
    // those of make_dock.
    deviceFactory::set_dock_maker([](std::shared_ptr<ConnectionInterface> inter, int period) {
      return std::make_shared<Dock>(std::move(inter), period);
    });
    return new DeviceCommunication(settings);
  });
}

}  // namespace quillon
