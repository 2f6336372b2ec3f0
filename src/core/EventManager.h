#pragma once
// The event bus: named events reach their registered listeners at once, on
// the triggering thread, in registration order.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/JsonText.h"

namespace quillon {

enum class EventName {
  SET_CONFIG,
  NEW_PASSWORD,
  DOWNLOAD_START,
  DOWNLOAD_FINISH,
  UPDATE_START,
  UPDATE_AVAILABLE,
  DAV_DOWNLOAD_PROGRESS,
  RESTART_TCP,
  STOP_WS,
  RESTART_WS,
  WEB_UI_STOP,
  WEB_UI_START,
  NERIDA_START,
  NERIDA_STOP,
  TCP_CONNECTIONS_START,
  TCP_CONNECTIONS_STOP,
  MQTT_RESTART,
  MQTT_STOP,
  EXTERNAL_TOKEN_REQ_CHANGE,
};

// Every member, in declaration order.
const std::vector<EventName>& all_event_names();
// The member's text value ("set config", "rtcp", ...).
std::string_view event_text(EventName event);
// "EventName.MQTT_STOP".
std::string event_print_name(EventName event);

// What follows the event in a trigger: positional values and named values.
// DOWNLOAD_START/FINISH carry one Json map, UPDATE_START one text (as
// std::string), DAV_DOWNLOAD_PROGRESS the named "downloadProcess" and
// "file"; the other events carry nothing.
struct EventArgs {
  std::vector<std::any> args;
  std::vector<std::pair<std::string, std::any>> kwargs;

  // The named value, or null when absent.
  const std::any* named(std::string_view name) const;
  // The positional value at `i` as T, or null when absent or of another type.
  template <class T>
  const T* arg(std::size_t i) const {
    return i < args.size() ? std::any_cast<T>(&args[i]) : nullptr;
  }
};

class EventManager {
 public:
  using Listener = std::function<void(const EventArgs&)>;
  using ListenerId = std::uint64_t;

  EventManager() = default;
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  // Appends the listener to the event's list; the id names this entry.
  ListenerId register_listener(EventName event_name, Listener callback);
  // Removes that entry. Nothing happens when the event has no list yet;
  // throws std::out_of_range when the list does not hold the id.
  void unregister_listener(EventName event_name, ListenerId id);

  // Calls every listener of the event in order, also those appended while
  // it runs. A failing listener is reported on standard output and the rest
  // still run.
  void trigger(EventName event_name, const EventArgs& args = {});

  // Number of entries of the event, 0 when it has no list.
  std::size_t listener_count(EventName event_name) const;
  bool has_list(EventName event_name) const;

 private:
  struct Entry {
    ListenerId id;
    Listener callback;
  };
  mutable std::mutex mutex_;
  std::map<EventName, std::vector<Entry>> callbacks_;
  ListenerId next_id_ = 1;
};

}  // namespace quillon
