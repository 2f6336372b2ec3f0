#include "Device/discovery/UsbBackend.h"

#include <fcntl.h>
#include <libudev.h>
#include <libusb.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Device/links/UnixEndpoint.h"
#include "core/Logger.h"

namespace quillon {
namespace {

UsbError usb_error(int code) { return UsbError(code, libusb_strerror(static_cast<libusb_error>(code))); }

class LibUsbContext {
 public:
  LibUsbContext() {
    if (libusb_init(&ctx_) != 0) ctx_ = nullptr;
  }
  ~LibUsbContext() {
    if (ctx_) libusb_exit(ctx_);
  }
  libusb_context* get() const { return ctx_; }

 private:
  libusb_context* ctx_ = nullptr;
};

class LibUsbDevice : public UsbFoundDevice {
 public:
  LibUsbDevice(std::shared_ptr<LibUsbContext> ctx, libusb_device* dev) : ctx_(std::move(ctx)), dev_(libusb_ref_device(dev)) {}
  ~LibUsbDevice() override { libusb_unref_device(dev_); }

  int bus() const override { return libusb_get_bus_number(dev_); }
  int address() const override { return libusb_get_device_address(dev_); }

  void set_configuration() override {
    libusb_config_descriptor* first = nullptr;
    int r = libusb_get_config_descriptor(dev_, 0, &first);
    if (r != 0) throw usb_error(r);
    const int value = first->bConfigurationValue;
    libusb_free_config_descriptor(first);
    libusb_device_handle* h = nullptr;
    r = libusb_open(dev_, &h);
    if (r != 0) throw usb_error(r);
    r = libusb_set_configuration(h, value);
    libusb_close(h);
    if (r == LIBUSB_ERROR_BUSY) throw UsbError(16, "Resource busy");
    if (r != 0) throw usb_error(r);
  }

  bool kernel_driver_active(int interface) override {
    libusb_device_handle* h = nullptr;
    if (libusb_open(dev_, &h) != 0) return false;
    const bool active = libusb_kernel_driver_active(h, interface) == 1;
    libusb_close(h);
    return active;
  }

  void detach_kernel_driver(int interface) override {
    libusb_device_handle* h = nullptr;
    int r = libusb_open(dev_, &h);
    if (r != 0) throw usb_error(r);
    r = libusb_detach_kernel_driver(h, interface);
    libusb_close(h);
    if (r != 0) throw usb_error(r);
  }

  std::optional<std::vector<std::uint8_t>> interface0_endpoints() override {
    libusb_config_descriptor* config = nullptr;
    const int r = libusb_get_active_config_descriptor(dev_, &config);
    if (r != 0) throw usb_error(r);
    std::optional<std::vector<std::uint8_t>> out;
    for (int i = 0; i < config->bNumInterfaces && !out; ++i) {
      const libusb_interface& iface = config->interface[i];
      for (int a = 0; a < iface.num_altsetting; ++a) {
        const libusb_interface_descriptor& d = iface.altsetting[a];
        if (d.bInterfaceNumber != 0 || d.bAlternateSetting != 0) continue;
        out.emplace();
        for (int e = 0; e < d.bNumEndpoints; ++e) out->push_back(d.endpoint[e].bEndpointAddress);
        break;
      }
    }
    libusb_free_config_descriptor(config);
    return out;
  }

  Opened open(std::uint8_t out, std::uint8_t in) override {
    auto handle = UsbDeviceHandle::open(dev_, 0);
    Opened o;
    o.ep = std::make_shared<UnixEndpoint>(handle, out, in, address());
    o.ep_in = std::make_shared<UnixEndpoint>(handle, out, in, address());
    o.handle = std::shared_ptr<void>(handle, handle.get());
    // The context outlives every device opened in it.
    auto keep = std::make_shared<std::pair<std::shared_ptr<UsbDeviceHandle>, std::shared_ptr<LibUsbContext>>>(handle, ctx_);
    o.handle = std::shared_ptr<void>(keep, keep.get());
    return o;
  }

 private:
  std::shared_ptr<LibUsbContext> ctx_;
  libusb_device* dev_;
};

class LibUsbBackend : public UsbBackend {
 public:
  bool available() const override { return context() != nullptr; }
  bool use_library(const std::filesystem::path&) override { return false; }

  std::vector<std::shared_ptr<UsbFoundDevice>> enumerate(std::uint16_t vendor) override {
    auto ctx = context();
    if (!ctx) throw std::runtime_error("no USB library");
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx->get(), &list);
    if (n < 0) throw usb_error(static_cast<int>(n));
    std::vector<std::shared_ptr<UsbFoundDevice>> out;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor desc{};
      if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
      if (desc.idVendor == vendor) out.push_back(std::make_shared<LibUsbDevice>(ctx, list[i]));
    }
    libusb_free_device_list(list, 1);
    return out;
  }

 private:
  std::shared_ptr<LibUsbContext> context() const {
    std::lock_guard lock(mutex_);
    if (!ctx_) {
      auto c = std::make_shared<LibUsbContext>();
      if (c->get()) ctx_ = c;
    }
    return ctx_;
  }
  mutable std::mutex mutex_;
  mutable std::shared_ptr<LibUsbContext> ctx_;
};

// udev monitor on its own thread; a pipe wakes it for stop.
class UdevMonitor : public UsbHotplugMonitor {
 public:
  explicit UdevMonitor(std::chrono::milliseconds nodeWait) : nodeWait_(nodeWait) {}
  ~UdevMonitor() override { stop(); }

  void start(Callback on_add, Callback on_remove) override {
    if (thread_.joinable()) return;
    udev_ = udev_new();
    if (!udev_) throw std::runtime_error("udev is not available");
    mon_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (!mon_) throw std::runtime_error("udev monitor could not be created");
    udev_monitor_filter_add_match_subsystem_devtype(mon_, "usb", "usb_device");
    if (udev_monitor_enable_receiving(mon_) != 0) throw std::runtime_error("udev monitor could not start");
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe for the udev monitor");
    thread_ = std::thread([this, add = std::move(on_add), remove = std::move(on_remove)] { run(add, remove); });
  }

  void stop() override {
    if (thread_.joinable()) {
      stop_.store(true);
      const char b = 1;
      (void)!::write(wake_[1], &b, 1);
      thread_.join();
    }
    if (mon_) mon_ = udev_monitor_unref(mon_);
    if (udev_) udev_ = udev_unref(udev_);
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  void run(const Callback& on_add, const Callback& on_remove) {
    const int fd = udev_monitor_get_fd(mon_);
    while (!stop_.load()) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0) continue;
      if (p[1].revents) break;
      udev_device* dev = udev_monitor_receive_device(mon_);
      if (!dev) continue;
      try {
        const char* action = udev_device_get_action(dev);
        const char* node = udev_device_get_devnode(dev);
        Properties props;
        for (auto* e = udev_device_get_properties_list_entry(dev); e; e = udev_list_entry_get_next(e)) {
          props[udev_list_entry_get_name(e)] = udev_list_entry_get_value(e) ? udev_list_entry_get_value(e) : "";
        }
        const std::string id = node ? node : (udev_device_get_devpath(dev) ? udev_device_get_devpath(dev) : "");
        const std::string what = action ? action : "";
        if (what == "add") {
          wait_for_node(id);
          if (on_add) on_add(id, props);
        } else if (what == "remove") {
          if (on_remove) on_remove(id, props);
        }
      } catch (const std::exception& e) {
        logger().error("USB hot-plug callback", e);
      } catch (...) {
        logger().error("USB hot-plug callback", "unknown error");
      }
      udev_device_unref(dev);
    }
  }

  // udev may announce a device before its node has its final permissions.
  void wait_for_node(const std::string& node) {
    const auto until = std::chrono::steady_clock::now() + nodeWait_;
    while (!stop_.load() && std::chrono::steady_clock::now() < until) {
      const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      pollfd p{wake_[0], POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }

  std::chrono::milliseconds nodeWait_;
  udev* udev_ = nullptr;
  udev_monitor* mon_ = nullptr;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class QuietMonitor : public UsbHotplugMonitor {
 public:
  void start(Callback, Callback) override {}
  void stop() override {}
};

}  // namespace

std::shared_ptr<UsbBackend> make_libusb_backend() { return std::make_shared<LibUsbBackend>(); }
std::shared_ptr<UsbHotplugMonitor> make_udev_monitor(std::chrono::milliseconds nodeWait) {
  return std::make_shared<UdevMonitor>(nodeWait);
}
std::shared_ptr<UsbHotplugMonitor> make_quiet_monitor() { return std::make_shared<QuietMonitor>(); }

}  // namespace quillon
