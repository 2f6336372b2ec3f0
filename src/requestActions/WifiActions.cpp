/*
 * Reads the active Wi-Fi network and joins another by running nmcli through a command runner. Both
 * constructors pass their tools through ready(), so a runner is in place before execute starts.
 * run_tool turns each bad ending of a run into an exception, and the actions answer it
 * differently: "getWifi" replies with empty texts and only logs the cause, while "setWifi" adds an
 * error to the request.
 */
#include "requestActions/WifiActions.h"

#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "UserInterface/RequestSettings.h"
#include "core/Trim.h"
#include "requestActions/BadParameter.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

// 802.11 allows 32 bytes of SSID; a WPA key is at most 64 characters.
constexpr std::size_t kMaxSsidBytes = 32;
constexpr std::size_t kMaxPasswordBytes = 64;

// Outside text in a log line stays on one line.
std::string loggable(const Json& value) {
  if (!value.is_string()) return to_reply_text(value);
  // The unsigned type matters: with a signed char, the bytes of a UTF-8 letter would be negative
  // and count as control characters.
  for (unsigned char c : value.get_ref<const std::string&>()) {
    if (c < 0x20 || c == 0x7F) return to_reply_text(value);
  }
  return value.get<std::string>();
}

// A run that ended badly, with the text the client is told.
struct ToolFailure : std::runtime_error {
  // A type of its own lets "setWifi" tell a tool that ran and failed, whose error output is passed
  // on, from one that never started, where only the exception's text exists.
  ToolFailure(const std::string& what, std::string errorOutput)
      : std::runtime_error(what), errorOutput(std::move(errorOutput)) {}
  std::string errorOutput;
};

// Returns only for a run that started, ended in time and gave status 0, so callers need not look
// at the status. argv must hold at least the program, which the messages name. The time limit
// applies to each run, not to a whole action.
CommandOutput run_tool(const WifiTools& tools, const std::vector<std::string>& argv, const std::string& input = {}) {
  CommandOutput out = input.empty() ? tools.runner->run(argv, tools.environment, tools.timeLimit)
                                    : tools.runner->run_with_input(argv, tools.environment, tools.timeLimit, input);
  if (!out.started) throw std::runtime_error("could not start " + argv.front());
  if (out.timed_out) throw ToolFailure(argv.front() + " timed out", "timed out\n");
  if (out.exit_status != 0) {
    throw ToolFailure(argv.front() + " ended with status " + std::to_string(out.exit_status), out.err);
  }
  return out;
}

WifiTools ready(WifiTools tools) {
  // A runner supplied by the caller is kept; the POSIX one only fills the gap.
  if (!tools.runner) tools.runner = std::make_shared<PosixCommandRunner>();
  return tools;
}

}  // namespace

WifiTools wifi_tools_from_path(const std::string& search_path) {
  WifiTools tools;
  auto find = [&](const char* name, fs::path& into) {
    std::stringstream folders(search_path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
      // Empty and relative entries are skipped, so the current folder cannot supply a tool. With
      // "bin::/opt/bin:/usr/bin" the search tries /opt/bin, then /usr/bin, and the first
      // executable match wins. Without a match the default path in WifiTools stays.
      if (folder.empty() || folder.front() != '/') continue;
      fs::path candidate = fs::path(folder) / name;
      if (::access(candidate.c_str(), X_OK) == 0) {
        into = candidate;
        return;
      }
    }
  };
  find("nmcli", tools.nmcli);
  find("sudo", tools.sudo);
  return tools;
}

getWifiAction::getWifiAction(WifiTools tools) : Action("requestActions.wifi.getWifiAction"), tools_(ready(std::move(tools))) {
  name = "getWifi";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void getWifiAction::execute(Request& request, const ActionArgs&) {
  LoggerClass& log = request_logger();
  try {
    log.warning("handling get Wifi");
    const std::string nmcli = tools_.nmcli.string();
    // The terse output has one network per line, with the active flag first, as in "yes:Home".
    CommandOutput scan = run_tool(tools_, {nmcli, "-t", "-f", "ACTIVE,SSID", "dev", "wifi"});
    std::string ssid;
    std::string password;
    std::istringstream lines(trim(scan.out));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("yes:", 0) == 0) {
        // Skips the four characters of "yes:", so "yes:Home" gives "Home". The first active line
        // wins.
        ssid = line.substr(4);
        break;
      }
    }
    // With no active network there is no connection to ask about, and both texts stay empty. "-n"
    // makes sudo fail rather than wait for a password, and "-s" lets nmcli show the stored key.
    if (!ssid.empty()) {
      CommandOutput key = run_tool(tools_, {tools_.sudo.string(), "-n", nmcli, "-s", "-g", "802-11-wireless-security.psk",
                                            "connection", "show", "id", ssid});
      password = trim(key.out);
    }
    request.get_response()["Response"] = Json{{"ssid", ssid}, {"password", password}};
  } catch (const std::exception& e) {
    // The reply keeps its shape on failure, and nothing is added to the request's errors, so the
    // client sees the same answer as with no active network.
    request.get_response()["Response"] = Json{{"ssid", ""}, {"password", ""}};
    log.error("Get Wifi error", e.what());
  }
}

setWifiAction::setWifiAction(WifiTools tools) : Action("requestActions.wifi.setWifiAction"), tools_(ready(std::move(tools))) {
  name = "setWifi";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setWifiAction::execute(Request& request, const ActionArgs&) {
  LoggerClass& log = request_logger();
  log.warning("handling set Wifi");
  // A command without "Params" is treated as one with empty parameters and ends at the missing
  // "ssid" below.
  const Json params = request.command.contains("Params") ? request.command["Params"] : Json::object();
  const Json ssid = params.contains("ssid") ? params["ssid"] : Json();
  const Json password = params.contains("password") ? params["password"] : Json();
  if (!json_truthy(ssid)) {
    request.errors.emplace_back("The \"ssid\" parameter is missing");
    return;
  }
  if (!json_truthy(password)) {
    request.errors.emplace_back("The \"password\" parameter is missing");
    return;
  }
  // Told before the network is rescanned for nothing.
  for (const auto& [key, value] : {std::pair{"ssid", &ssid}, std::pair{"password", &password}}) {
    if (!value->is_string()) {
      request.errors.emplace_back(BadParameter(key, "a text").what());
      return;
    }
  }
  // Sizes are in bytes, so an SSID of 20 two-byte letters has 40 bytes and is refused although it
  // has fewer than 32 characters.
  if ((ssid.is_string() && ssid.get_ref<const std::string&>().size() > kMaxSsidBytes) ||
      (password.is_string() && password.get_ref<const std::string&>().size() > kMaxPasswordBytes)) {
    request.errors.emplace_back("The \"ssid\" or \"password\" parameter is too long");
    return;
  }
  std::string reported;
  try {
    log.info("general", "ssid: " + loggable(ssid));
    log.info("general", "executing script");
    const std::string nmcli = tools_.nmcli.string();
    log.info("general", "Rescanning WiFi networks...");
    // A rescan that fails throws, so no join is attempted after it.
    run_tool(tools_, {nmcli, "dev", "wifi", "rescan"});
    // This blocks the calling thread for the whole wait, five seconds by default.
    std::this_thread::sleep_for(tools_.rescanWait);
    log.info("general", "Attempting to connect to " + loggable(ssid) + "...");
    // "--ask" makes the tool read the missing password from its input.
    run_tool(tools_, {nmcli, "--ask", "dev", "wifi", "connect", ssid.get<std::string>()},
             password.get<std::string>() + "\n");
    log.info("general", "WiFi connection successful");
    // Success leaves here; the lines after the handlers run only once one of them has filled
    // "reported".
    return;
  } catch (const ToolFailure& failure) {
    log.error("WiFi configuration error: " + loggable(failure.errorOutput));
    // The output is the tool's error text, or "timed out" when the limit was reached. The client
    // gets it as it came, while the log lines go through loggable().
    reported = "Failed to connect to WiFi network: " + failure.errorOutput;
  } catch (const std::exception& e) {
    log.error("WiFi configuration error: " + loggable(std::string(e.what())));
    reported = "Error configuring WiFi: " + std::string(e.what());
  }
  log.error("Set Wifi error", loggable(reported));
  request.errors.push_back(reported);
}

}  // namespace quillon
