/*
 * Holds the working configuration in memory, laid over the defaults, together with two channel
 * stores that each have a file and a lock of their own. Changes to the working configuration are
 * made under mutex_ and raise version_; saving takes a snapshot and writes it under save_mutex_,
 * where saved_version_ keeps a late writer from putting old content back. Where both locks are
 * held, mutex_ is taken first. Channel changes instead keep their store's lock through the file
 * write, so the file follows the order of the changes.
 */
#include "core/Config.h"

#include <fstream>
#include <sstream>

#include "core/AtomicFile.h"
#include "core/ConfigMerge.h"
#include "core/Constants.h"
#include "core/FileSetChange.h"
#include "core/Logger.h"
#include "core/ProcessInstance.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

Json read_json_file(const fs::path& file) {
  // On Linux a folder can be opened as a stream and fails only when read, so it is turned away
  // first with a clear message.
  if (fs::is_directory(file)) throw std::runtime_error(file.string() + " is a folder");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  // Written by this program, yet read in linear time whatever it holds.
  return parse_json_text(text.str(), kJsonDepthLimit, kNoJsonContainerLimit);
}

}  // namespace

Config::Config(ConfigPaths paths, Json defaults, LoggerClass& log)
    : paths_(std::move(paths)), defaults_(std::move(defaults)), log_(log) {
  Json base = deep_merge(Json::object(), defaults_);
  cfg_path_ = paths_.base_path / "config.json";
  Json loaded;
  try {
    loaded = read_json_file(cfg_path_);
    // Every reader expects maps here; anything else counts as unreadable.
    if (!loaded.is_object()) throw std::runtime_error("the top level is not an object");
    // A section that is absent passes, since the merge below fills it from the defaults; one of
    // the wrong kind rejects the whole file.
    for (const char* section : {"app", "ui"}) {
      if (loaded.contains(section) && !loaded[section].is_object()) {
        throw std::runtime_error(std::string("the section \"") + section + "\" is not an object");
      }
    }
  } catch (const std::exception& e) {
    log_.error("Error loading config " + std::string(e.what()) + ". Using defaults.");
    loaded = defaults_;
  }
  // The file wins key by key: with defaults tcpPort 8000 and wsPort 8001, a file holding just
  // tcpPort 9000 gives 9000 and 8001.
  config_data_ = deep_merge(base, loaded);
  mqtt_.fields = loadMqttConfig();
  websocket_.fields = loadWebsocketConfig();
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
  // The lock is released by now. defaults_ does not change after construction, so it can be read,
  // and the warning logged, without holding up other threads. This point is reached when an
  // installed configuration lacks the key, as installing does not merge the defaults in again.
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

Config::Snapshot Config::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{config_data_, version_};
}

void Config::edit(const std::function<void(Json&)>& change) {
  std::lock_guard lock(mutex_);
  change(config_data_);
  // Counted even if the callback altered nothing, so a snapshot taken before this call can no
  // longer be installed by set_new_config_if_unchanged.
  ++version_;
}

void Config::set_new_config(const Json& newConfig) {
  Json replaced = newConfig;
  {
    std::lock_guard lock(mutex_);
    // The copy was made before locking, so readers wait for a swap alone; the old content is freed
    // when the function returns.
    config_data_.swap(replaced);
    ++version_;
  }
  save_config();
}

bool Config::set_new_config_if_unchanged(Json newConfig, std::uint64_t version) {
  {
    std::lock_guard lock(mutex_);
    // If a caller read version 7 and an edit has since made it 8, the install is refused and the
    // caller has to start from a new snapshot.
    if (version_ != version) return false;
    config_data_.swap(newConfig);
    ++version_;
  }
  save_config();
  return true;
}

void Config::save_config() {
  // snapshot() takes and releases mutex_ before save_mutex_ is requested. Taking mutex_ while
  // holding save_mutex_ could deadlock with commit_with_files, which locks them the other way
  // round.
  const Snapshot current = snapshot();
  std::lock_guard saving(save_mutex_);
  // If one thread holds snapshot 5 and another has already written 6, the first returns here.
  // Equal versions are written again, so a save at version 0 still produces the file.
  if (saved_version_ > current.version) return;  // a newer state is written already
  write_file_atomically(cfg_path_, to_file_text(current.data));
  // Set only after the write succeeded; a failed write throws before this, and a retry of the same
  // version is not skipped.
  saved_version_ = current.version;
  log_.info("general", "Saved config to file");
}

void Config::commit_with_files(const std::function<void(Json&)>& change, FileSetChange& files) {
  // No writer changes the working configuration meanwhile, and no other
  // save of config.json overtakes this one.
  std::lock_guard writing(mutex_);
  // Working on a copy means that an exception from the callback or the commit leaves config_data_
  // as it was.
  Json next = config_data_;
  change(next);
  std::lock_guard saving(save_mutex_);
  files.replace(cfg_path_, to_file_text(next), 0666);
  files.commit();
  config_data_ = std::move(next);
  // Raising both counts together makes a save_config that waits with an older snapshot give up
  // instead of overwriting this commit.
  saved_version_ = ++version_;
  files.finish();
  log_.info("general", "Saved config to file");
}

void Config::set_default() { set_new_config(defaults_); }

// The result holds "version" in every case: a missing file gives that marker alone without a log
// line, a broken one gives the same after an error line.
Json Config::load_channel_file(const fs::path& file, bool older_form_possible) const {
  Json result = Json::object();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    try {
      Json parsed = read_json_file(file);
      if (!parsed.is_object()) throw std::runtime_error(file.string() + " does not hold a JSON object");
      auto version = parsed.find("version");
      // An older file holds the settings of a single channel without a version, so {"a": 1}
      // becomes {"main": {"a": 1}, "version": "1.0.0"}.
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

Json Config::channels_of(const ChannelStore& store) {
  std::lock_guard lock(store.mutex);
  Json copy = store.fields;
  copy.erase("version");
  return copy;
}

Json Config::fields_of(const ChannelStore& store) {
  std::lock_guard lock(store.mutex);
  return store.fields;
}

void Config::set_channel(ChannelStore& store, const fs::path& file, const Json& data, const std::string& channel) {
  std::lock_guard lock(store.mutex);
  // Filtered before the log line as well as before storing, so both use the same stripped copy.
  Json clean = without_credentials(data);
  // The one channel, never the whole map: a log line stays small.
  log_.info("general", std::string("setting ") + store.name + " " + capped_log_text(join_log_parts(clean)) +
                           " for channel " + shown_text(channel));
  // Memory changes before the file is written; if the write throws, the store keeps the new
  // channel and a later save can write it.
  store.fields[channel] = std::move(clean);
  write_file_atomically(file, to_file_text(store.fields));
  log_.info("general", store.saved_line);
}

void Config::save_channels(ChannelStore& store, const fs::path& file) {
  std::lock_guard lock(store.mutex);
  write_channels(store, file);
}

// The caller holds store.mutex.
void Config::write_channels(ChannelStore& store, const fs::path& file) {
  // Fields loaded from disk have not passed this filter yet, so credentials found in the file are
  // dropped from memory and file here.
  store.fields = without_credentials(store.fields);
  write_file_atomically(file, to_file_text(store.fields));
  log_.info("general", store.saved_line);
}

Json Config::getWebsocket() const { return channels_of(websocket_); }
Json Config::getMqtt() const { return channels_of(mqtt_); }
Json Config::websocket() const { return fields_of(websocket_); }
Json Config::mqtt() const { return fields_of(mqtt_); }

void Config::setWebsocket(const Json& data, const std::string& channel) {
  set_channel(websocket_, paths_.websocket_path, data, channel);
}

void Config::setMqtt(const Json& data, const std::string& channel) { set_channel(mqtt_, paths_.mqtt_path, data, channel); }

bool Config::remove_channel(ChannelStore& store, const fs::path& file, const std::string& channel) {
  std::lock_guard lock(store.mutex);
  // The marker shares the map with the channels, so it is refused by name. Lookup and erase are
  // one step under the lock, which lets just one of two callers succeed.
  if (channel == "version" || store.fields.erase(channel) == 0) return false;
  write_channels(store, file);
  return true;
}

bool Config::removeWebsocket(const std::string& channel) {
  return remove_channel(websocket_, paths_.websocket_path, channel);
}

bool Config::removeMqtt(const std::string& channel) { return remove_channel(mqtt_, paths_.mqtt_path, channel); }

void Config::saveWebsocket() { save_channels(websocket_, paths_.websocket_path); }
void Config::saveMqtt() { save_channels(mqtt_, paths_.mqtt_path); }

Config& config() {
  return ProcessInstance<Config>::get([](NoInstanceSettings) {
    const Constants& c = constants();
    // Config keeps a reference to the logger, so the logger has to outlive this instance.
    LoggerClass& log = logger();
    return new Config(ConfigPaths{c.basePath, c.websocketPath, c.mqttPath}, c.default_config, log);
  });
}

}  // namespace quillon
