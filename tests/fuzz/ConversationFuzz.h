#pragma once
// One fuzz input played as a whole instrument conversation: identification
// (type, subtype, serial), polling rounds, the status record, then the device
// actions (spectrum, setup download and upload, folders, files, clock). The
// input holds the instrument's replies in order, separated by kReplySeparator;
// each command sent takes the next one. Once every reply is used the
// conversation ends (only the closing step runs): the later steps would all
// see no reply, a path an input reaches with empty replies (two separators
// in a row), so an input that ends early stays cheap. Any std::exception is
// an accepted outcome; a crash, a hang or a sanitizer report is a fault.
#include <cctype>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Device/ConnectedDevices.h"
#include "Device/Device.h"
#include "Device/DeviceServices.h"
#include "Device/MeasurementSink.h"
#include "Device/discovery/typeGetter.h"
#include "core/Logger.h"
#include "fuzz/QuietLog.h"
#include "support/FakeClock.h"

namespace quillon::fuzz {

inline constexpr char kReplySeparator = '\x1e';

// Serves the scripted replies: a write takes the next reply, reads hand it
// out 64 bytes at a time, and an exhausted reply reads as empty.
class ScriptedReplies : public ConnectionInterface {
 public:
  explicit ScriptedReplies(std::string_view script) : ConnectionInterface(1000, 64) {
    con_type = connectionEnum::TCP;
    for (;;) {
      const auto cut = script.find(kReplySeparator);
      replies_.emplace_back(script.substr(0, cut));
      if (cut == std::string_view::npos) break;
      script.remove_prefix(cut + 1);
    }
  }
  void write(std::string_view, int, bool) override {
    pending_.clear();
    if (replies_.empty()) {
      used_up_ = true;
      return;
    }
    pending_ = std::move(replies_.front());
    replies_.pop_front();
  }
  std::string read(int) override {
    std::string chunk = pending_.substr(0, 64);
    pending_.erase(0, chunk.size());
    return chunk;
  }
  void begin_transaction() override {}
  void end_transaction() override {}
  void clear_queue() override { pending_.clear(); }
  // A command came after the last reply.
  bool used_up() const { return used_up_; }

 private:
  bool used_up_ = false;
  std::deque<std::string> replies_;
  std::string pending_;
};

inline const char* const kConversationTypes[] = {"410", "415", "520", "630", "740", "745", "860", "870", "875"};

template <class F>
void tolerate(F&& step) {
  try {
    step();
  } catch (const std::exception&) {
  }
}

// The conversation over any link; `type` stands when identification fails.
// `ended` tells when the link has nothing more to say: the remaining steps
// are skipped, the closing step still runs.
inline void play_conversation(const std::shared_ptr<ConnectionInterface>& link, std::string type,
                              const std::function<bool()>& ended = [] { return false; }) {
  static QuietLog quiet;
  const Sleeper noPause = [](std::chrono::milliseconds) {};

  tolerate([&] { type = _get_type(*link, noPause); });
  if (ended()) return;
  tolerate([&] { (void)_get_subtype(*link, noPause); });
  if (ended()) return;

  ConnectedDevices registry;
  DeviceServices services;
  services.sink = std::make_shared<StandInMeasurementSink>();
  services.registry = &registry;
  services.log = &quiet;
  services.neridaEnabled = [] { return false; };
  services.identifyAttempts = 2;
  services.identifyPause = std::chrono::milliseconds(0);
  services.setupPause = std::chrono::milliseconds(0);
  services.protocol.clock = std::make_shared<test::FakeClock>();  // pauses take no time
  services.protocol.log = &quiet;

  std::shared_ptr<Device> device;
  try {
    device = std::make_shared<Device>(link, type, "1", false, services);
  } catch (const std::exception&) {
    return;
  }
  const auto& protocol = device->connection();
  const std::function<void()> steps[] = {
      [&] { device->Device_loop_step(); },
      [&] { device->Device_loop_step(); },
      [&] { (void)device->get_device_status(); },
      [&] { (void)protocol->read_spectrum(); },
      [&] { (void)protocol->downloadSetup(); },
      [&] { (void)protocol->readFolderData(5, 0, 512); },
      [&] { (void)protocol->changeWorkingFolder(40); },
      [&] { (void)protocol->read_current_file_data(); },
      [&] { (void)protocol->read_current_RZLName(); },
      [&] { (void)protocol->read_fat_size("0"); },
      [&] { (void)protocol->_download_part(connectionHelper::construct_load_file_command("100", 256)); },
      [&] { (void)protocol->getDeviceTime(); },
      [&] { (void)protocol->deleteFile("A1.RZL"); },
      [&] { (void)protocol->eraseDisk(); },
      [&] {
        std::string setup(80, '\0');
        const int number =
            type.size() >= 3 && std::isdigit(static_cast<unsigned char>(type[0])) ? std::stoi(type.substr(0, 3)) : 410;
        setup[64] = static_cast<char>(number & 0xFF);
        setup[65] = static_cast<char>(number >> 8);
        (void)device->writeSetup(setup, false);
      },
      [&] { protocol->applySetup("SETTINGS"); },
  };
  for (const auto& step : steps) {
    if (ended()) break;
    tolerate(step);
  }
  tolerate([&] { device->disconnected(); });
}

inline void fuzz_conversation(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const std::string_view script(reinterpret_cast<const char*>(data + 1), size - 1);
  // A type the script does not give is taken from the first byte, so every
  // model's protocol class is reached.
  const auto link = std::make_shared<ScriptedReplies>(script);
  play_conversation(link, kConversationTypes[data[0] % std::size(kConversationTypes)],
                    [&link] { return link->used_up(); });
}

}  // namespace quillon::fuzz
