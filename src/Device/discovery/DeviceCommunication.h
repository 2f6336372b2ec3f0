#pragma once
// The device manager: finds instruments on every link (USB scan and
// hot-plug, serial ports, TCP arrivals), turns each new link into an
// instrument or a docking station, registers, starts and hands instruments
// to the automatic downloader, removes them when their link goes, and
// selects the devices a request names. One per process: devices_manager().
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Device/AutoDownloadRegistrar.h"
#include "Device/ConnectedDevices.h"
#include "Device/Device.h"
#include "Device/DeviceServices.h"
#include "Device/discovery/SerialMonitor.h"
#include "Device/discovery/TCPMonitor.h"
#include "Device/discovery/UsbBackend.h"
#include "Device/discovery/typeGetter.h"
#include "Device/links/UsbConnection.h"
#include "Device/links/UsbDeviceRef.h"
#include "Device/links/VelmorLibrary.h"
#include "Device/protocol/PartSizeChooser.h"
#include "Device/stations/Dock.h"
#include "Device/stations/Meteo.h"
#include "core/JsonText.h"
#include "core/Mutex.h"

namespace quillon {

struct DeviceManagerSettings {
  // An "app" setting with its fallback; null: the process configuration.
  std::function<Json(const std::string& key, const Json& fallback)> configGet;
  // The data folder; empty: the process's.
  std::filesystem::path basePath;
  ConnectedDevices* registry = nullptr;  // null: the process registry
  DeviceServices deviceServices = DeviceServices::process();
  DockSettings dock;  // registry and device services are filled in from above
  // "linux", "windows", "darwin", ...; empty: the running system.
  std::string system;
  std::uint16_t instrumentUsbVendorId = kInstrumentUsbVendorId;
  std::shared_ptr<UsbBackend> usb;              // null: libusb
  std::shared_ptr<UsbHotplugMonitor> hotplug;   // null: udev on Linux, none elsewhere
  std::optional<VelmorPlatform> windows;        // none: the process's
  // The folder of the running executable (macOS looks for its libusb there).
  std::filesystem::path executableFolder;
  // Arrival scans that did not take up the arriving device are repeated.
  int arrivalRetries = 5;
  std::chrono::milliseconds arrivalRetryPause{300};
  SerialMonitor::Lister serialLister;  // null: the host's ports (ChangedPortsLister)
  double serialInterval = 1.0;
  // Opens an instrument port; null: SerialConnection.
  std::function<std::shared_ptr<ConnectionInterface>(const std::string& device)> openSerial;
  // Builds the weather station; null: Meteo with `meteo`.
  std::function<std::shared_ptr<Meteo>()> makeMeteo;
  MeteoSettings meteo;
  TcpServerSettings tcp;  // its port is the setting deviceTcpPort unless given
  bool tcpPortGiven = false;
  // Pause between type and subtype tries of a new link.
  Sleeper querySleep;
  // MARKED INTERFACES until the part-size chooser and the automatic
  // downloader are wired by the composition root; null: stand-ins.
  std::function<std::shared_ptr<PartSizeChooser>()> makePartSizeChooser;
  std::function<std::shared_ptr<AutoDownloadRegistrar>(const std::string& storeFolder, const std::string& dbPath,
                                                       std::shared_ptr<PartSizeChooser> dsc)>
      makeAutoDownloader;
  // Start the monitors, the TCP server and the start-up scan (tests may not).
  bool startDiscovery = true;
  LoggerClass* log = nullptr;
};

class DeviceCommunication {
 public:
  using Properties = UsbHotplugMonitor::Properties;

  explicit DeviceCommunication(DeviceManagerSettings settings = {});
  ~DeviceCommunication();
  DeviceCommunication(const DeviceCommunication&) = delete;
  DeviceCommunication& operator=(const DeviceCommunication&) = delete;

  // The two doors: a link not identified yet, an instrument built elsewhere.
  // True when the link was taken up (an instrument or a docking station);
  // a refused link is the caller's to close.
  bool handleNewDeviceInterface(std::shared_ptr<ConnectionInterface> devInterface);
  void addDevice(std::shared_ptr<Device> d);
  void removedDevice(disConnectable& device);

  // The registry entries a request names by serial (text equal to the
  // serial, or a whole number equal to it), each once, in registry order;
  // every entry for null or an empty selection. Throws std::invalid_argument
  // for a non-empty selection that is not a list.
  std::vector<std::shared_ptr<disConnectable>> parse_devices(const Json& requestedDevices = Json::array()) const;
  // Every registered instrument, docked ones included; never a weather or docking station.
  std::vector<std::shared_ptr<Device>> rzDevices() const;

  // USB discovery.
  void update_usb_devices();
  void _update_usb_devices_linux();
  void _update_usb_devices_default();
  void use_bundled_libusb();
  void _update_usb_devices_windows();
  void USB_Device_Connected(UsbDevice device, std::shared_ptr<EndPoint> ep, std::shared_ptr<EndPoint> ep_in);
  void _on_usb_connect(const std::string& device_id, const Properties& device_info);
  void _on_usb_disconnect(const std::string& device_id, const Properties& device_info);
  void _usb_disconnectLinux(const std::string& device_id, const Properties& device_info);
  void _usb_disconnectMacOS(const std::string& device_id, const Properties& device_info);
  void _usb_disconnectWindows(const std::string& device_id, const Properties& device_info);

  // Serial ports.
  void onSerialConnected(const SerialPortRecord& portInfo);
  void onSerialDisconnected(const SerialPortRecord& portInfo);

  // Waits for the one-off start-up scan to end (tests, orderly shutdown).
  void join_startup_scan();

  std::vector<UsbDeviceRef> dev_nodes() const;
  std::vector<std::shared_ptr<Dock>> docks() const;
  std::map<std::string, std::shared_ptr<Device>> serialDevices() const;
  ConnectedDevices& connectedDevices() const { return *registry_; }
  const std::string& storeFolder() const { return storeFolder_; }
  const std::string& dbPath() const { return dbPath_; }

  std::shared_ptr<PartSizeChooser> dsc;
  std::shared_ptr<AutoDownloadRegistrar> dav;
  std::unique_ptr<TCPMonitor> tcpmonitor;
  // The configured instrument port, or the one of the last start.
  int tcp_port() const;

 private:
  void _initialize();
  std::shared_ptr<Dock> make_dock(std::shared_ptr<ConnectionInterface> inter, int period);
  // Takes up one enumerated device: false when its address was known.
  bool take_up(UsbFoundDevice& device, bool configure_default);
  bool claim(const UsbDeviceRef& ref);
  void release(const UsbDeviceRef& ref);
  bool known(const UsbDeviceRef& ref) const;
  std::string vendor_text(const Properties& info) const;
  void remove_instruments_on(const std::function<bool(const UsbDeviceRef&)>& gone);
  VelmorPlatform windows_platform() const;
  LoggerClass& log() const { return settings_.log ? *settings_.log : logger(); }

  DeviceManagerSettings settings_;
  ConnectedDevices* registry_;
  std::string storeFolder_;
  std::string dbPath_;
  // A leaf: devices, docks and the registry are called with it released.
  mutable Mutex mutex_;
  std::vector<UsbDeviceRef> dev_nodes_ QUILLON_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<Dock>> docks_ QUILLON_GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<Device>> serialDevices_ QUILLON_GUARDED_BY(mutex_);
  std::shared_ptr<UsbHotplugMonitor> monitor_;
  std::unique_ptr<SerialMonitor> serial_monitor_;
  std::thread startupScan_;
};

// The process's one device manager, created (and discovery started) on first use.
DeviceCommunication& devices_manager();
// Settings of the process instance; ignored once it exists.
void configure_devices_manager(DeviceManagerSettings settings);
bool devices_manager_created();

}  // namespace quillon
