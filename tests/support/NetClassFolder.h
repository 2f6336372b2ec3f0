#pragma once
// A stand-in for the kernel's network interface folder (/sys/class/net):
// one folder per interface with its "address" file, and for a physical
// interface the "device" link to the hardware behind it, as the kernel
// makes them.
#include <filesystem>
#include <string>

#include "support/TestSupport.h"

namespace quillon::test {

class NetClassFolder {
 public:
  NetClassFolder() { std::filesystem::create_directories(net()); }
  const std::filesystem::path& path() const { return root_.path(); }
  std::filesystem::path net() const { return root_ / "class" / "net"; }

  // A network card, USB adapter or on-board port.
  void add_physical(const std::string& name, const std::string& address) {
    const auto hardware = root_ / "devices" / ("card-" + name);
    std::filesystem::create_directories(hardware);
    add(name, address);
    std::filesystem::create_directory_symlink(hardware, net() / name / "device");
  }
  // A bridge, veth, tunnel or loopback: nothing behind it.
  void add_virtual(const std::string& name, const std::string& address) { add(name, address); }
  void remove(const std::string& name) { std::filesystem::remove_all(net() / name); }

 private:
  void add(const std::string& name, const std::string& address) {
    std::filesystem::create_directories(net() / name);
    write_file(net() / name / "address", address + "\n");
  }
  TempDir root_;
};

}  // namespace quillon::test
