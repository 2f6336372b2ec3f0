#include "host/SerialPortSearch.h"

#include <libserialport.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace quillon {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string hex4(int id) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id));
  return text;
}

}  // namespace

std::vector<SerialPortInfo> LibSerialPortLister::list_ports() {
  sp_port** ports = nullptr;
  sp_return rc = sp_list_ports(&ports);
  if (rc != SP_OK) {
    char* message = sp_last_error_message();
    std::string text = message ? message : "unknown error";
    if (message) sp_free_error_message(message);
    throw std::runtime_error("Serial port enumeration failed: " + text);
  }
  std::vector<SerialPortInfo> result;
  for (sp_port** p = ports; *p; ++p) {
    SerialPortInfo info;
    const char* name = sp_get_port_name(*p);
    info.name = name ? name : "";
    if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
      int vid = 0, pid = 0;
      if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
        info.vid = vid;
        info.pid = pid;
      }
    }
    result.push_back(std::move(info));
  }
  sp_free_port_list(ports);
  return result;
}

std::optional<std::string> find_ftdi_port(const std::string& vid, const std::string& pid, int retries) {
  LibSerialPortLister lister;
  return find_ftdi_port(lister, vid, pid, retries,
                        [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });
}

std::optional<std::string> find_ftdi_port(SerialPortLister& lister, const std::string& vid,
                                          const std::string& pid, int retries, const SearchPause& pause) {
  const std::string want_vid = lower(vid);
  const std::string want_pid = lower(pid);
  for (int pass = 0; pass < retries; ++pass) {
    for (const SerialPortInfo& port : lister.list_ports()) {
      if (!port.vid || !port.pid || *port.vid == 0 || *port.pid == 0) continue;
      if (hex4(*port.vid) == want_vid && hex4(*port.pid) == want_pid) return port.name;
    }
    if (pass + 1 < retries && pause) pause(kPortSearchPause);
  }
  return std::nullopt;
}

}  // namespace quillon
