#pragma once
// A running gateway with simulated instruments dialled into its instrument
// port, and the lookups the end-to-end tests share.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/E2eClients.h"
#include "e2e/GatewayProcess.h"

namespace quillon::e2e {

// The reply entry of one instrument, or null.
inline Json entry_of(const Json& reply, const std::string& serial) {
  auto list = reply.find("Response");
  if (list == reply.end() || !list->is_array()) return nullptr;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto s = entry.find("serial");
    if (s == entry.end()) continue;
    if ((s->is_string() && *s == serial) || (s->is_number() && s->dump() == serial)) return entry;
  }
  return nullptr;
}

inline std::vector<std::string> result_names(const Json& entry) {
  std::vector<std::string> out;
  if (!entry.is_object() || !entry.contains("results")) return out;
  for (const auto& v : entry["results"]) out.push_back(v.value("name", ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Settings that switch automatic download on for the given file types.
inline Json automatic_download(const Json& fileTypes) {
  return {{"autoDownload",
           {{"enabled", true},
            {"deleteAfterDownload", false},
            {"filters", {{"fileTypes", fileTypes}, {"devices", Json::array()}, {"startDate", ""}}},
            {"storageClearing",
             {{"storage", {{"value", 10}, {"unit", "gb"}, {"enabled", false}}},
              {"date", {{"value", 365}, {"unit", "days"}, {"enabled", false}}}}}}}};
}

struct World {
  explicit World(const Json& app = Json::object()) : gw(app) {}

  bool start() { return gw.start(); }

  std::shared_ptr<sim::Instrument> dial(const std::string& type, const std::string& serial,
                                        std::vector<std::int16_t> bands = {}) {
    return dial(make_instrument(type, serial, std::move(bands)));
  }
  // An instrument made (and made to misbehave) before it dials in.
  std::shared_ptr<sim::Instrument> dial(std::shared_ptr<sim::Instrument> instrument) {
    const std::string serial = instrument->config().serial;
    dialers[serial] = std::make_unique<sim::TcpDialer>(instrument, gw.ports().instruments);
    instruments[serial] = instrument;
    return instrument;
  }
  void hang_up(const std::string& serial) {
    auto it = dialers.find(serial);
    if (it == dialers.end()) return;
    it->second->stop();
    dialers.erase(it);
  }

  // Until getStatus lists every one of `serials` (present) or none (gone).
  bool wait_status(const std::vector<std::string>& serials, bool present,
                   std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    return eventually(
        [&] {
          const Json status = api("getStatus");
          for (const auto& s : serials) {
            if (entry_of(status, s).is_null() == present) return false;
          }
          return true;
        },
        limit);
  }

  Json api(const std::string& command, const Json& params = Json::object()) {
    return e2e::api(gw.ports().api, command, params);
  }

  // Until getResults answers for every serial (each polled at least once).
  bool wait_results(const std::vector<std::string>& serials, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return eventually(
        [&] {
          Json reply = api("getResults");
          for (const auto& s : serials) {
            Json e = entry_of(reply, s);
            if (e.is_null() || result_names(e).empty()) return false;
          }
          return true;
        },
        limit);
  }

  GatewayProcess gw;
  std::map<std::string, std::shared_ptr<sim::Instrument>> instruments;
  std::map<std::string, std::unique_ptr<sim::TcpDialer>> dialers;
};

}  // namespace quillon::e2e
