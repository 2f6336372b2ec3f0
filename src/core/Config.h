#pragma once
// The working configuration ("app" and "ui") laid over the built-in
// defaults, saved whole to config.json, and the saved WebSocket channels and
// MQTT topics with their own files. Safe to use from any thread.
#include <filesystem>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/Credentials.h"
#include "core/JsonText.h"

namespace quillon {

class FileSetChange;
class LoggerClass;

struct ConfigPaths {
  std::filesystem::path base_path;       // the data folder; config.json lies in it
  std::filesystem::path websocket_path;  // websocketConfig.json
  std::filesystem::path mqtt_path;       // mqttConfig.json
};

class Config {
 public:
  // Reads the three files; a missing or broken config.json gives the
  // defaults and one error line. Writes nothing.
  Config(ConfigPaths paths, Json defaults, LoggerClass& log);

  // The "app" setting `key`: the stored value (null included), else the
  // built-in default with a warning line, else `fallback`. A copy.
  Json get(const std::string& key, const Json& fallback = nullptr) const;
  // The whole working configuration (a copy).
  Json config_data() const;
  // The working configuration with the count of its changes, read together.
  struct Snapshot {
    Json data;
    std::uint64_t version = 0;
  };
  Snapshot snapshot() const;
  // Installs `newConfig` and saves it, unless the working configuration has
  // changed since `version` was read: false then, and nothing changes. A
  // writer checks a snapshot without any lock and then installs it, so a
  // reader never waits for a check.
  bool set_new_config_if_unchanged(Json newConfig, std::uint64_t version);
  // Held by a "setConfig" across snapshot, check and install, so that such
  // writers take turns rather than overtake one another; readers never take it.
  std::unique_lock<std::mutex> writer_turn() { return std::unique_lock(writer_turn_); }
  // Runs `change` on the working configuration under the lock; save with
  // `save_config` afterwards to keep the change.
  void edit(const std::function<void(Json& config_data)>& change);
  // Replaces the working configuration with a copy and saves.
  void set_new_config(const Json& newConfig);
  // Writes the working configuration to config.json (temp file + rename),
  // without holding readers up. Throws when it cannot; memory keeps the new
  // content.
  void save_config();
  // Runs `change` on a copy of the working configuration and commits
  // config.json with it together with the files staged in `files` (all in
  // the data folder): all land and the copy is installed, or nothing
  // changes and this throws. Readers wait for the commit's moves alone.
  void commit_with_files(const std::function<void(Json& config_data)>& change, FileSetChange& files);
  // The built-in defaults, installed and saved.
  void set_default();
  // Held by a writer across read, change and save, so overlapping writers
  // neither lose one another's change nor interleave their file writes.
  // The lock is recursive: the calls above may be made while holding it.
  std::unique_lock<std::recursive_mutex> write_lock() const { return std::unique_lock(mutex_); }
  const Json& defaults() const { return defaults_; }
  const std::filesystem::path& cfg_path() const { return cfg_path_; }

  // Channel files. Values named "token" or "password" are never stored.
  Json loadWebsocketConfig() const;
  Json loadMqttConfig() const;
  // Channel name -> configuration, without the "version" marker.
  Json getWebsocket() const;
  Json getMqtt() const;
  void setWebsocket(const Json& data, const std::string& channel = "main");
  void setMqtt(const Json& data, const std::string& channel = "main");
  // Removes the channel and saves, in one step: of two callers removing the
  // same channel, one gets true. False (and nothing written) when absent.
  bool removeWebsocket(const std::string& channel);
  bool removeMqtt(const std::string& channel);
  void saveWebsocket();
  void saveMqtt();
  // The stored fields with their "version" marker.
  Json websocket() const;
  Json mqtt() const;

 private:
  // The saved WebSocket channels or MQTT topics: one file, its own lock.
  struct ChannelStore {
    ChannelStore(const char* name_, const char* saved_line_) : name(name_), saved_line(saved_line_) {}
    const char* name;        // in log lines
    const char* saved_line;  // logged after each save
    mutable std::mutex mutex;
    Json fields;
  };

  Json load_channel_file(const std::filesystem::path& file, bool older_form_possible) const;
  static Json channels_of(const ChannelStore& store);
  static Json fields_of(const ChannelStore& store);
  void set_channel(ChannelStore& store, const std::filesystem::path& file, const Json& data,
                   const std::string& channel);
  void save_channels(ChannelStore& store, const std::filesystem::path& file);
  bool remove_channel(ChannelStore& store, const std::filesystem::path& file, const std::string& channel);
  void write_channels(ChannelStore& store, const std::filesystem::path& file);

  ConfigPaths paths_;
  std::filesystem::path cfg_path_;
  Json defaults_;
  LoggerClass& log_;
  mutable std::recursive_mutex mutex_;  // guards config_data_ and version_
  Json config_data_;
  std::uint64_t version_ = 0;  // counts the changes of config_data_
  std::mutex writer_turn_;
  // Held while config.json is written: one writer at a time, and never an
  // older state over a newer one.
  std::mutex save_mutex_;
  std::uint64_t saved_version_ = 0;  // guarded by save_mutex_
  ChannelStore websocket_{"websocket", "save Websocket config"};
  ChannelStore mqtt_{"mqtt", "save mqtt config"};
};

// The process's one configuration, on the data folder.
Config& config();

}  // namespace quillon
