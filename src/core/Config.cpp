#include "Config.h"

#include <fstream>
#include <sstream>

#include "AtomicFile.h"
#include "ConfigMerge.h"
#include "Constants.h"
#include "Logger.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

bool is_credential_key(const std::string& key) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "token" || lower == "password";
}

Json read_json_file(const fs::path& file) {
  if (fs::is_directory(file)) throw std::runtime_error(file.string() + " is a folder");
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  return Json::parse(in);
}

}  // namespace

Json without_credentials(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!is_credential_key(it.key())) out[it.key()] = without_credentials(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(without_credentials(item));
    return out;
  }
  return value;
}

Config::Config(ConfigPaths paths, Json defaults, LoggerClass& log)
    : paths_(std::move(paths)), defaults_(std::move(defaults)), log_(log) {
  Json base = deep_merge(Json::object(), defaults_);
  cfg_path_ = paths_.base_path / "config.json";
  Json loaded;
  try {
    loaded = read_json_file(cfg_path_);
    // Every reader expects maps here; anything else counts as unreadable.
    if (!loaded.is_object()) throw std::runtime_error("the top level is not an object");
    for (const char* section : {"app", "ui"}) {
      if (loaded.contains(section) && !loaded[section].is_object()) {
        throw std::runtime_error(std::string("the section \"") + section + "\" is not an object");
      }
    }
  } catch (const std::exception& e) {
    log_.error("Error loading config " + std::string(e.what()) + ". Using defaults.");
    loaded = defaults_;
  }
  config_data_ = deep_merge(base, loaded);
  mqtt_ = loadMqttConfig();
  websocket_ = loadWebsocketConfig();
}

Json Config::get(const std::string& key, const Json& fallback) const {
  {
    std::lock_guard lock(mutex_);
    auto app = config_data_.find("app");
    if (app != config_data_.end() && app->is_object()) {
      auto it = app->find(key);
      if (it != app->end()) return *it;
    }
  }
  auto app = defaults_.find("app");
  if (app != defaults_.end() && app->is_object()) {
    auto it = app->find(key);
    if (it != app->end()) {
      log_.warning("using default config for " + key + " -> " + join_log_parts(*it));
      return *it;
    }
  }
  return fallback;
}

Json Config::config_data() const {
  std::lock_guard lock(mutex_);
  return config_data_;
}

void Config::edit(const std::function<void(Json&)>& change) {
  std::lock_guard lock(mutex_);
  change(config_data_);
}

void Config::set_new_config(const Json& newConfig) {
  {
    std::lock_guard lock(mutex_);
    config_data_ = newConfig;
  }
  save_config();
}

void Config::save_config() {
  std::lock_guard lock(mutex_);
  write_file_atomically(cfg_path_, to_file_text(config_data_));
  log_.info("general", "Saved config to file");
}

void Config::set_default() { set_new_config(defaults_); }

Json Config::load_channel_file(const fs::path& file, bool older_form_possible) const {
  Json result = Json::object();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    try {
      Json parsed = read_json_file(file);
      if (!parsed.is_object()) throw std::runtime_error(file.string() + " does not hold a JSON object");
      auto version = parsed.find("version");
      if (older_form_possible && (version == parsed.end() || !json_truthy(*version))) {
        result["main"] = parsed;
      } else {
        result = std::move(parsed);
      }
    } catch (const std::exception& e) {
      log_.error(e.what());
      result = Json::object();
    }
  }
  result["version"] = "1.0.0";
  return result;
}

Json Config::loadWebsocketConfig() const { return load_channel_file(paths_.websocket_path, true); }
Json Config::loadMqttConfig() const { return load_channel_file(paths_.mqtt_path, false); }

Json Config::getWebsocket() const {
  std::lock_guard lock(websocket_mutex_);
  Json copy = websocket_;
  copy.erase("version");
  return copy;
}

Json Config::getMqtt() const {
  std::lock_guard lock(mqtt_mutex_);
  Json copy = mqtt_;
  copy.erase("version");
  return copy;
}

Json Config::websocket() const {
  std::lock_guard lock(websocket_mutex_);
  return websocket_;
}

Json Config::mqtt() const {
  std::lock_guard lock(mqtt_mutex_);
  return mqtt_;
}

void Config::setWebsocket(const Json& data, const std::string& channel) {
  std::lock_guard lock(websocket_mutex_);
  Json clean = without_credentials(data);
  log_.info("general", "setting websocket " + join_log_parts(clean) + " for channel " + channel + " current config " +
                           join_log_parts(websocket_));
  websocket_[channel] = std::move(clean);
  write_file_atomically(paths_.websocket_path, to_file_text(websocket_));
  log_.info("general", "save Websocket config");
}

void Config::setMqtt(const Json& data, const std::string& channel) {
  std::lock_guard lock(mqtt_mutex_);
  Json clean = without_credentials(data);
  log_.info("general", "setting mqtt " + join_log_parts(clean) + " for channel " + channel + " current config " +
                           join_log_parts(mqtt_));
  mqtt_[channel] = std::move(clean);
  write_file_atomically(paths_.mqtt_path, to_file_text(mqtt_));
  log_.info("general", "save mqtt config");
}

void Config::removeWebsocket(const std::string& channel) {
  {
    std::lock_guard lock(websocket_mutex_);
    websocket_.erase(channel);
  }
  saveWebsocket();
}

void Config::removeMqtt(const std::string& channel) {
  {
    std::lock_guard lock(mqtt_mutex_);
    mqtt_.erase(channel);
  }
  saveMqtt();
}

void Config::saveWebsocket() {
  std::lock_guard lock(websocket_mutex_);
  websocket_ = without_credentials(websocket_);
  write_file_atomically(paths_.websocket_path, to_file_text(websocket_));
  log_.info("general", "save Websocket config");
}

void Config::saveMqtt() {
  std::lock_guard lock(mqtt_mutex_);
  mqtt_ = without_credentials(mqtt_);
  write_file_atomically(paths_.mqtt_path, to_file_text(mqtt_));
  log_.info("general", "save mqtt config");
}

Config& config() {
  static Config* instance = [] {
    const Constants& c = constants();
    LoggerClass& log = logger();
    return new Config(ConfigPaths{c.basePath, c.websocketPath, c.mqttPath}, c.default_config, log);
  }();
  return *instance;
}

}  // namespace quillon
