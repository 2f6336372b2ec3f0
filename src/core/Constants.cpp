/*
 * Derives the program's paths, names, endpoints and default settings from a small set of inputs.
 * make_constants does the work from what it is handed: asset files, system name, start path and
 * lookup functions. constants() fills those inputs from the running process, builds the result on
 * first use and returns the same object from then on. The steps depend on their order, since the
 * default configuration and the fixed file paths are built from the data folder.
 */
#include "core/Constants.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/BuildParams.h"
#include "core/HostHelpers.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

// Nothing is returned for a file that cannot be opened, while an empty file gives an empty text;
// the callers treat the two differently.
std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// Tries the start path with its links resolved, then the running executable, then the working
// folder. A link /usr/bin/q that leads to /opt/q/q gives /opt/q, next to the real program.
fs::path resolved_program_folder(const std::string& start_path) {
  std::error_code ec;
  // A bare command name found through PATH is made absolute against the working folder, where it
  // usually does not exist; the executable link below covers that case.
  fs::path p = start_path.empty() ? fs::path() : fs::absolute(start_path, ec);
  if (!p.empty() && fs::exists(p, ec)) {
    fs::path canonical = fs::canonical(p, ec);
    if (!ec) return canonical.parent_path();
  }
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
  return fs::current_path();
}

std::string home(const ConstantsInputs& in) { return in.environment("HOME"); }

}  // namespace

std::optional<std::string> Constants::spectrum_type_name(int code) const {
  for (const auto& [c, name] : spectrumtypedict) {
    // The codes have gaps, 5 for one, so an unlisted code yields nothing.
    if (c == code) return name;
  }
  return std::nullopt;
}

// These values also serve as models for config_problem: the kind of each "app" default decides
// what a client may save there. Turning a number into a text here changes what is accepted, and a
// setting left out is not checked at all.
Json make_default_config(const fs::path& base) {
  Json app = Json::object();
  app["tcpPort"] = 8000;
  app["echo"] = true;
  app["wsEnabled"] = true;
  app["wsPort"] = 8001;
  app["nerida"] = true;
  app["activeUI"] = true;
  Json autoDownload = Json::object();
  autoDownload["enabled"] = false;
  // The one default that depends on the base folder: /opt/q gives /opt/q/dav.
  autoDownload["path"] = (base / "dav").string();
  autoDownload["deleteAfterDownload"] = false;
  Json filters = Json::object();
  filters["fileTypes"] = Json::array();
  filters["devices"] = Json::array();
  filters["startDate"] = "";
  autoDownload["filters"] = filters;
  Json storage = Json::object();
  storage["value"] = 10;
  storage["unit"] = "gb";
  storage["enabled"] = false;
  Json date = Json::object();
  date["value"] = 365;
  date["unit"] = "days";
  date["enabled"] = false;
  Json clearing = Json::object();
  // Assignment copies, so an inner object must be filled before it is placed in its parent; a key
  // added to storage after this line would not reach the result.
  clearing["storage"] = storage;
  clearing["date"] = date;
  autoDownload["storageClearing"] = clearing;
  app["autoDownload"] = autoDownload;
  app["disabledExternalLogin"] = false;
  Json mqtt = Json::object();
  mqtt["enabled"] = true;
  mqtt["username"] = "";
  mqtt["port"] = 1883;
  mqtt["host"] = "";
  mqtt["ssl"] = false;
  app["mqtt"] = mqtt;
  app["deviceTcpServer"] = true;
  app["deviceTcpPort"] = 8888;

  Json ui = Json::object();
  ui["liveView"] = Json::object({{"resultTypes", "LAF;LAeq;LCpeak"}});
  Json threshold = Json::object();
  threshold["thresholdOrange"] = 45;
  threshold["thresholdRed"] = 75;
  threshold["k"] = 0;
  threshold["resultType"] = "LAF";
  ui["thresholdView"] = threshold;
  ui["currentTab"] = "thresholdViewTab";
  ui["darkMode"] = false;

  Json config = Json::object();
  config["app"] = app;
  config["ui"] = ui;
  return config;
}

Constants make_constants(const ConstantsInputs& in) {
  Constants c;
  // 1. Version: `version` "." `commitID`, nothing trimmed.
  c.quillonVersion = read_whole(in.assets / "version").value_or("---");
  // With no version file but a commit of abc, the text is "---.abc"; without a commitID file there
  // is no dot either.
  if (auto commit = read_whole(in.assets / "commitID")) c.quillonVersion += "." + *commit;

  // 2. Endpoints and names.
  c.install = InstallSettings(in.assets / "installation.json");
  c.NeridaHOST = c.install.text(InstallSettings::kNeridaHost);
  c.spectrumtypedict = {{1, "Level Meter"},  {2, "1/1 Octave"},  {3, "1/3 Octave"},
                        {4, "Dosimeter"},    {6, "FFT"},         {15, "1/6 Octave"},
                        {16, "1/12 Octave"}, {102, "1/1 Octave & Dosimeter"}, {103, "1/3 Octave & Dosimeter"},
                        {8, "RT60"},         {18, "Ground vibration"}, {19, "STIPA"}};

  // 3. Data folder.
  std::string xdg = in.environment("XDG_DATA_HOME");
  // XDG_DATA_HOME moves the data folder on darwin but not on linux, where the data lies beside the
  // program and the variable affects the update folder alone.
  if (in.system == "windows") {
    c.basePath = fs::path(in.environment("LOCALAPPDATA")) / c.APP_AUTHOR / c.APP_NAME;
  } else if (in.system == "darwin") {
    fs::path root = !xdg.empty() ? fs::path(xdg) : fs::path(home(in)) / "Library" / "Application Support";
    c.basePath = root / c.APP_NAME;
  } else if (in.system == "linux") {
    c.basePath = resolved_program_folder(in.start_path);
  } else {
    // Thrown while constants() initialises its static object, which leaves that object unbuilt, so
    // the next call tries again.
    throw std::runtime_error("Unsupported system: " + in.system);
  }

  // 4. Defaults.
  c.default_config = make_default_config(c.basePath);

  // 5. Update folder, on Linux in the per-user data folder too.
  if (in.system == "linux") {
    // With HOME at /home/u and no XDG_DATA_HOME, the root is /home/u/.local/share.
    fs::path root = !xdg.empty() ? fs::path(xdg) : fs::path(home(in)) / ".local" / "share";
    c.update_path = (root / c.APP_NAME / "update").string();
  } else {
    c.update_path = (c.basePath / "update").string();
  }

  // 6. Fixed files in the data folder.
  c.websocketPath = c.basePath / "websocketConfig.json";
  c.mqttPath = c.basePath / "mqttConfig.json";
  c.passwordPath = c.basePath / "password";
  c.mqttpasswordPath = c.basePath / "mqttp";
  c.mqttmqttkeyfilePath = c.basePath / "mqttkeyfile";
  c.mqttmqttcertfilePath = c.basePath / "mqttcertfile";
  c.mqttmqttca_certPath = c.basePath / "mqttca_cert";

  // 7. Installation secrets and the update endpoint.
  c.defaultPassword = c.install.text(InstallSettings::kDefaultPassword);
  // Without a host in the installation settings, updateServerURL keeps its initial value.
  if (auto host = c.install.text(InstallSettings::kUpdateServerHost)) {
    c.updateServerURL = "https://" + *host + "/downloads/quillon";
  }

  // 8. The unit's serial.
  c.QG500Serial = in.unit_variable("QG500_SERIAL");

  // 9. Log category switches.
  c.loggingConfig = {{"readWrite", true}, {"Nerida", false},   {"interpreting", true},
                     {"connection", true}, {"dav", true},      {"general", true}};
  return c;
}

const Constants& constants() {
  // The language runs this initialiser once even if several threads arrive together. Environment
  // changes made after the first call have no effect.
  static const Constants instance = [] {
    ConstantsInputs in;
    in.assets = getAssetsPath();
    in.system = build_params().system;
    in.start_path = program_start_path();
    in.environment = [](const std::string& name) {
      const char* v = std::getenv(name.c_str());
      // getenv returns null for an unset variable, from which a string must not be built. Unset
      // and empty therefore look the same to make_constants, which tests for empty.
      return std::string(v ? v : "");
    };
    in.unit_variable = [](const std::string& name) { return get_env_variable(name); };
    return make_constants(in);
  }();
  return instance;
}

}  // namespace quillon
