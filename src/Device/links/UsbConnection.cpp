/*
 * Carries commands and replies over a pair of endpoints under one transaction lock. write() and
 * read() throw unless a transaction is open, so callers bracket each exchange with
 * begin_transaction() and end_transaction(). clear_queue() opens its own transaction and must be
 * called outside one, as the lock is not re-entrant.
 */
#include "Device/links/UsbConnection.h"

#include <stdexcept>

namespace quillon {

int UsbConnection::buffer_size_of(const std::shared_ptr<EndPoint>& endpoint) {
  // Checked here because the base class is initialised with this size before the constructor body
  // runs.
  if (!endpoint) throw std::invalid_argument("USB link needs an OUT endpoint");
  return endpoint->get_buffer_size().value_or(64);
}

UsbConnection::UsbConnection(UsbDevice dev_, std::shared_ptr<EndPoint> ep_, std::shared_ptr<EndPoint> ep_in_,
                             LoggerClass* log)
    : ConnectionInterface(4000, buffer_size_of(ep_)),
      dev(std::move(dev_)),
      ep(std::move(ep_)),
      ep_in(std::move(ep_in_)),
      log_(log ? log : &logger()) {
  if (!ep_in) throw std::invalid_argument("USB link needs an IN endpoint");
  con_type = connectionEnum::USB;
  clear_queue();
}

int UsbConnection::get_ep_buffer_size() const { return buffer_size_of(ep); }

void UsbConnection::begin_transaction() { usb_mutex_.begin(); }

void UsbConnection::end_transaction() { usb_mutex_.end(); }

void UsbConnection::require_transaction(const char* what) {
  if (usb_mutex_.held()) return;
  log_->error(what);
  throw std::logic_error(what);
}

void UsbConnection::write(std::string_view command, int, bool) {
  require_transaction("write without begin_transaction");
  while (!command.empty()) {
    // At least 1, so the loop ends whatever size the endpoint reports. With 64, a 150-byte command
    // goes out as 64, 64 and 22 bytes.
    const auto size = static_cast<std::size_t>(std::max(1, get_ep_buffer_size()));
    ep->write(command.substr(0, size));
    command.remove_prefix(std::min(size, command.size()));
  }
}

std::string UsbConnection::read(int timeout) {
  require_transaction("read without begin_transaction");
  return ep_in->read(64, timeout);
}

void UsbConnection::clear_queue() {
  begin_transaction();
  try {
    for (;;) {
      if (read(1000).empty()) break;
    }
  } catch (...) {
    // A time-out or a vanished device ends the draining; the next exchange reports a loss.
  }
  end_transaction();
}

}  // namespace quillon
