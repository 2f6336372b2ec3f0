#include "sim/DockStation.h"

#include <stdexcept>

#include "Device/exceptions.h"

namespace quillon::sim {

namespace {
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "#@0,W,<serial>,<rest>;" -> serial and rest.
bool relay_parts(const std::string& command, const std::string& head, std::string& serial, std::string& rest) {
  if (!starts_with(command, head) || command.back() != ';') return false;
  const std::string body = command.substr(head.size(), command.size() - head.size() - 1);
  const auto comma = body.find(',');
  if (comma == std::string::npos) return false;
  serial = body.substr(0, comma);
  rest = body.substr(comma + 1);
  return true;
}
}  // namespace

DockStation::DockStation(DockStationConfig config) : config_(std::move(config)), slots_(config_.slots) {}

void DockStation::dock(std::size_t slot, std::shared_ptr<Instrument> instrument) {
  std::lock_guard lock(mutex_);
  slots_.at(slot) = std::move(instrument);
}

void DockStation::undock(std::size_t slot) {
  std::lock_guard lock(mutex_);
  if (auto& s = slots_.at(slot)) {
    outbox_.erase(s->config().serial);
    inbox_.erase(s->config().serial);
  }
  slots_.at(slot) = nullptr;
}

void DockStation::script(std::string prefix, std::string reply, int times) {
  std::lock_guard lock(mutex_);
  scripts_.push_back({std::move(prefix), {std::move(reply), times}});
}

std::vector<std::string> DockStation::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::shared_ptr<Instrument> DockStation::find_locked(const std::string& serial) const {
  for (const auto& s : slots_) {
    if (s && s->config().serial == serial) return s;
  }
  return nullptr;
}

void DockStation::push_locked(const std::string& reply) {
  const auto unit = static_cast<std::size_t>(config_.packet);
  for (std::size_t i = 0; i < reply.size(); i += unit) packets_.push_back(reply.substr(i, unit));
}

void DockStation::feed(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    if (dataLeft_ > 0) {
      // Announced data for one instrument: it frames and answers it itself.
      const std::size_t n = std::min(dataLeft_, rest.size());
      std::string& in = inbox_[dataFor_];
      in.append(rest.substr(0, n));
      rest.remove_prefix(n);
      dataLeft_ -= n;
      if (auto instrument = find_locked(dataFor_)) {
        for (const auto& cmd : instrument->frame(in)) {
          ReplyPlan plan = instrument->plan(cmd);
          if (!plan.silent) outbox_[dataFor_] += plan.reply;
        }
      }
      if (dataLeft_ == 0) push_locked("#W," + dataFor_ + ";");
      continue;
    }
    const auto end = rest.find(';');
    if (end == std::string_view::npos) {
      pending_.append(rest);
      break;
    }
    std::string command = pending_ + std::string(rest.substr(0, end + 1));
    pending_.clear();
    rest.remove_prefix(end + 1);
    commands_.push_back(command);
    const std::string reply = answer_locked(command);
    if (!reply.empty()) push_locked(reply);
  }
}

std::string DockStation::answer_locked(const std::string& command) {
  for (auto& [prefix, scripted] : scripts_) {
    if (scripted.second != 0 && starts_with(command, prefix)) {
      if (scripted.second > 0) --scripted.second;
      return scripted.first;
    }
  }
  if (command == "#1,N?;") return "#1,N" + config_.serial + ";";
  if (command == "#1,U?;") return "#1,U" + config_.type + ";";
  if (command == "#7,US;") return "#7,US," + config_.subtype + ";";
  if (command == "#@0,7,UL;") {
    std::string reply = "#7,UL";
    for (const auto& s : slots_) reply += "," + (s ? s->config().serial : std::string("0"));
    return reply + ";";
  }
  std::string serial, rest;
  if (relay_parts(command, "#@0,W,", serial, rest)) {
    if (!find_locked(serial)) return "#W,?;";
    if (rest == "?") return "#W," + serial + "," + std::to_string(config_.room) + ";";
    dataFor_ = serial;
    dataLeft_ = static_cast<std::size_t>(std::stoul(rest));
    if (dataLeft_ == 0) return "#W," + serial + ";";
    return {};
  }
  if (relay_parts(command, "#@0,R,", serial, rest)) {
    if (!find_locked(serial)) return "#R,?;";
    std::string& out = outbox_[serial];
    const std::size_t n = std::min<std::size_t>(
        {out.size(), static_cast<std::size_t>(std::stoul(rest)), static_cast<std::size_t>(config_.relayChunk)});
    std::string reply = "#R," + serial + "," + std::to_string(n) + ";" + out.substr(0, n);
    out.erase(0, n);
    return reply;
  }
  return "#?;";
}

std::optional<std::string> DockStation::next_packet() {
  std::lock_guard lock(mutex_);
  if (packets_.empty()) return std::nullopt;
  std::string p = std::move(packets_.front());
  packets_.pop_front();
  return p;
}

void DockStation::drop_output() {
  std::lock_guard lock(mutex_);
  packets_.clear();
}

DockStationLink::DockStationLink(std::shared_ptr<DockStation> station, UsbDeviceRef dev)
    : ConnectionInterface(4000, station->config().packet), station_(std::move(station)), dev_(dev) {
  con_type = connectionEnum::USB;
}

void DockStationLink::write(std::string_view command, int, bool) {
  if (!lock_.held()) throw std::runtime_error("write without begin_transaction");
  if (unplugged_) throw Disconnected();
  {
    std::lock_guard lock(traffic_mutex_);
    traffic_.push_back("W:" + std::string(command));
  }
  station_->feed(command);
}

std::string DockStationLink::read(int) {
  if (!lock_.held()) throw std::runtime_error("read without begin_transaction");
  if (unplugged_) throw Disconnected();
  std::string packet = station_->next_packet().value_or("");
  std::lock_guard lock(traffic_mutex_);
  traffic_.push_back("R:" + packet);
  return packet;
}

void DockStationLink::clear_queue() {
  if (unplugged_) return;
  station_->drop_output();
}

std::vector<std::string> DockStationLink::traffic() const {
  std::lock_guard lock(traffic_mutex_);
  return traffic_;
}

}  // namespace quillon::sim
