#pragma once
// "getWifi" and "setWifi": the active Wi-Fi network's name and key, and
// joining another network, through NetworkManager's command-line tool. The
// password travels on the tool's standard input, never in its arguments.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "UserInterface/Action.h"
#include "UserInterface/Request.h"
#include "host/CommandRunner.h"

namespace quillon {

struct WifiTools {
  std::filesystem::path nmcli = "/usr/bin/nmcli";
  std::filesystem::path sudo = "/usr/bin/sudo";
  // Each tool run ends by then.
  std::chrono::milliseconds timeLimit{60000};
  // Between the rescan and the join, so the scan can see the network.
  std::chrono::milliseconds rescanWait{5000};
  std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  std::shared_ptr<CommandRunner> runner;
};

// The tools found in the absolute folders of `search_path` (a PATH value),
// else their usual places.
WifiTools wifi_tools_from_path(const std::string& search_path);

class getWifiAction : public Action {
 public:
  explicit getWifiAction(WifiTools tools = {});
  void execute(Request& request, const ActionArgs& args) override;

 private:
  WifiTools tools_;
};

class setWifiAction : public Action {
 public:
  explicit setWifiAction(WifiTools tools = {});
  void execute(Request& request, const ActionArgs& args) override;

 private:
  WifiTools tools_;
};

}  // namespace quillon
