/*
 * Talks to an instrument in a docking station by wrapping each exchange in station commands sent
 * over the station's own link. write() asks for room, announces the length, sends the command and
 * waits for the acknowledgement; read() keeps asking for relayed bytes and gathers them into one
 * reply. Both need an open transaction, which holds the station's link and dock_mutex together.
 * After a failed read the station may be reset through rst() before reading goes on.
 */
#include "Device/links/dockedConnection.h"

#include <stdexcept>
#include <thread>

#include "Device/exceptions.h"
#include "Device/links/VelmorLibrary.h"
#include "core/Numbers.h"

namespace quillon {
namespace {

UsbDeviceRef station_device(const std::shared_ptr<ConnectionInterface>& link) {
  if (!link) throw std::invalid_argument("a docked link needs the station's link");
  auto dev = usb_device_of(*link);
  if (!dev) throw std::runtime_error("the docking station's link has no USB device");
  return *dev;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The whole number of the last comma-separated field of `header`.
long long last_field_number(std::string_view header) {
  // "#W,A1,512" gives 512; text without a comma is parsed whole.
  const auto comma = header.rfind(',');
  const std::string_view field = comma == std::string_view::npos ? header : header.substr(comma + 1);
  const auto value =
      parse_int(field, 10, NumberSyntax{.allow_blanks = false, .allow_underscores = false, .allow_non_finite = false});
  if (!value) throw std::runtime_error("station reply count is not a whole number: " + std::string(field));
  return *value;
}

}  // namespace

dockedConnection::dockedConnection(std::shared_ptr<ConnectionInterface> interface, std::string serial_,
                                   DockedLinkSettings settings)
    : ConnectionInterface(1000, kBufferSize),
      connectionInterface(std::move(interface)),
      serial(std::move(serial_)),
      dev(station_device(connectionInterface)),
      settings_(std::move(settings)) {
  log().info("general", "Creating docked connection for serial " + serial);
  con_type = connectionEnum::USB;
  // A failure here must end the transaction on its way out, since the station's link can outlive
  // this object and would stay locked.
  begin_transaction();
  try {
    connectionInterface->write("#@0,R," + serial + "," + std::to_string(kBufferSize) + ";", 100, true);
    (void)connectionInterface->read(1000);
  } catch (...) {
    end_transaction();
    throw;
  }
  end_transaction();
}

void dockedConnection::pause(std::chrono::milliseconds d) const {
  if (settings_.pause) settings_.pause(d);
  else std::this_thread::sleep_for(d);
}

void dockedConnection::begin_transaction() {
  // The station comes first; if dock_mutex cannot be taken it is given back, so the two are held
  // together or not at all.
  connectionInterface->begin_transaction();
  try {
    dock_mutex.begin();
  } catch (...) {
    connectionInterface->end_transaction();
    throw;
  }
}

void dockedConnection::end_transaction() {
  // dock_mutex is released even when the station's link throws, or later transactions could not
  // start.
  try {
    connectionInterface->end_transaction();
  } catch (...) {
    dock_mutex.end();
    throw;
  }
  dock_mutex.end();
}

void dockedConnection::write(std::string_view command, int timeout, bool add_to_Log) {
  if (!dock_mutex.held()) {
    log().error("write without begin_transaction");
    throw std::runtime_error("write without begin_transaction");
  }
  auto& station = *connectionInterface;
  station.write("#@0,W," + serial + ",?;", timeout, add_to_Log);
  const std::string room = station.read(1000);
  if (room == "#W,?;") throw Disconnected();
  if (!starts_with(room, "#W," + serial + ",")) throw std::runtime_error("write dock fail");
  std::string_view roomField = room;
  // Drops the closing ';' to leave a bare number as the last field: "#W,A1,512;" means 512 bytes
  // of room, enough for a 20-byte command.
  if (!roomField.empty()) roomField.remove_suffix(1);
  const long long free = last_field_number(roomField);
  if (free < static_cast<long long>(command.size())) throw std::runtime_error("write dock fail");
  station.write("#@0,W," + serial + "," + std::to_string(command.size()) + ";", timeout, add_to_Log);
  station.write(command, timeout, add_to_Log);
  const std::string ack = "#W," + serial + ";";
  // Up to six replies are read: five that differ from the acknowledgement are passed over, a sixth
  // ends in failure.
  for (int other = 0;;) {
    if (station.read(1000) == ack) return;
    if (++other >= 6) throw std::runtime_error("write dock fail");
  }
}

std::string dockedConnection::read(int timeout) {
  if (!dock_mutex.held()) {
    log().error("read without begin_transaction");
    throw std::runtime_error("read without begin_transaction");
  }
  auto& station = *connectionInterface;
  std::string buffer;
  const auto start = std::chrono::steady_clock::now();
  // Four times the time-out, so 1000 ms gives 4 s, counted from the start of the call. It bounds
  // the repeats on empty replies.
  const auto budget = std::chrono::duration<double>(4.0 * timeout / 1000.0);
  long long totalInc = 0;
  int inc0counter = 0;
  const std::string relay = "#@0,R," + serial + "," + std::to_string(bufferSize) + ";";
  const std::string ours = "#R," + serial;
  for (;;) {
    station.write(relay, timeout);
    log().info("readWrite", "-> #@0,R," + serial + "," + std::to_string(bufferSize));
    std::string reply;
    try {
      reply = station.read(timeout);
    } catch (const Disconnected&) {
      throw;
    } catch (const std::exception& e) {
      log().error("dock read " + std::string(e.what()));
      if (!dev.device_number) throw std::runtime_error("cannot reset the docking station: its USB device has no device number");
      rst(*dev.device_number);
      // Left empty so that the loop below reads again without repeating the relay command.
      reply.clear();
    }
    while (reply.empty() && std::chrono::steady_clock::now() - start < budget) {
      log().info("general", "no rr read more");
      reply = station.read(timeout);
    }
    if (starts_with(reply, "#R,?")) {
      log().error("docked Device disconnected", reply);
      throw Disconnected();
    }
    // A reply still empty after the budget ends here as well, returning what was gathered so far.
    if (!starts_with(reply, ours)) break;
    const auto semicolon = reply.find(';');
    const std::string_view header = std::string_view(reply).substr(0, semicolon);
    const long long inc = last_field_number(header);
    totalInc += inc;
    log().info("readWrite", "inc " + std::to_string(inc));
    if (inc > 0) {
      if (semicolon != std::string::npos) buffer += reply.substr(semicolon + 1);
      // Reads on until the announced bytes are in. With 64-byte pieces, "#R,A1,130;" arrives with
      // 54 bytes of data, then 64 and 12 follow. totalInc sums all rounds because buffer does too.
      while (static_cast<long long>(buffer.size()) < totalInc) {
        const std::string chunk = station.read(timeout);
        // A link that has nothing more would otherwise be asked for ever.
        if (chunk.empty()) break;
        buffer += chunk;
        log().info("readWrite", "len " + std::to_string(buffer.size()) + " inc " + std::to_string(inc));
      }
    }
    // Zero after data means the reply is complete. With nothing gathered, the third zero in a row
    // returns an empty string, and the first two each lead to a pause and another request.
    if (inc == 0) {
      ++inc0counter;
      if (!buffer.empty()) break;
      if (inc0counter > 2) break;
      pause(settings_.zeroPause);
    } else {
      inc0counter = 0;
    }
  }
  return buffer;
}

void dockedConnection::clear_queue() {
  // Must come before begin_transaction(): a link that takes its own lock to drain, as
  // UsbConnection does, would refuse it a second time on this thread.
  connectionInterface->clear_queue();
  begin_transaction();
  try {
    pause(settings_.drainHold);
  } catch (...) {
    end_transaction();
    throw;
  }
  end_transaction();
}

void dockedConnection::rst(std::uint32_t id) {
  // A reset given in the settings takes the place of the library's, which is loaded anew for each
  // reset.
  if (settings_.reset) {
    settings_.reset(id);
    return;
  }
  const auto lib = loadLib(VelmorPlatform::process(), log());
  if (!lib->ResetUSB) throw std::runtime_error("the USB library has no reset");
  lib->ResetUSB(static_cast<std::int32_t>(id));
}

}  // namespace quillon
