#include "core/EventManager.h"

#include <iostream>
#include <stdexcept>

namespace quillon {

namespace {

struct EventInfo {
  EventName event;
  const char* name;
  const char* text;
};

const EventInfo kEvents[] = {
    {EventName::SET_CONFIG, "SET_CONFIG", "set config"},
    {EventName::NEW_PASSWORD, "NEW_PASSWORD", "new password"},
    {EventName::DOWNLOAD_START, "DOWNLOAD_START", "download started"},
    {EventName::DOWNLOAD_FINISH, "DOWNLOAD_FINISH", "download finished"},
    {EventName::UPDATE_START, "UPDATE_START", "update started"},
    {EventName::UPDATE_AVAILABLE, "UPDATE_AVAILABLE", "update available"},
    {EventName::DAV_DOWNLOAD_PROGRESS, "DAV_DOWNLOAD_PROGRESS", "download progress"},
    {EventName::RESTART_TCP, "RESTART_TCP", "rtcp"},
    {EventName::STOP_WS, "STOP_WS", "sws"},
    {EventName::RESTART_WS, "RESTART_WS", "rws"},
    {EventName::WEB_UI_STOP, "WEB_UI_STOP", "webuistop"},
    {EventName::WEB_UI_START, "WEB_UI_START", "webuistart"},
    {EventName::NERIDA_START, "NERIDA_START", "neridas start"},
    {EventName::NERIDA_STOP, "NERIDA_STOP", "nerida stop"},
    {EventName::TCP_CONNECTIONS_START, "TCP_CONNECTIONS_START", "tcp con start"},
    {EventName::TCP_CONNECTIONS_STOP, "TCP_CONNECTIONS_STOP", "tcp con stop"},
    {EventName::MQTT_RESTART, "MQTT_RESTART", "mqtt restart"},
    {EventName::MQTT_STOP, "MQTT_STOP", "mqtt stop"},
    {EventName::EXTERNAL_TOKEN_REQ_CHANGE, "EXTERNAL_TOKEN_REQ_CHANGE", "external token requirement changed"},
};

const EventInfo& info_of(EventName event) { return kEvents[static_cast<std::size_t>(event)]; }

}  // namespace

const std::vector<EventName>& all_event_names() {
  static const std::vector<EventName> names = [] {
    std::vector<EventName> out;
    for (const auto& e : kEvents) out.push_back(e.event);
    return out;
  }();
  return names;
}

std::string_view event_text(EventName event) { return info_of(event).text; }

std::string event_print_name(EventName event) { return std::string("EventName.") + info_of(event).name; }

const std::any* EventArgs::named(std::string_view name) const {
  for (const auto& [key, value] : kwargs) {
    if (key == name) return &value;
  }
  return nullptr;
}

EventManager::ListenerId EventManager::register_listener(EventName event_name, Listener callback) {
  std::lock_guard lock(mutex_);
  ListenerId id = next_id_++;
  callbacks_[event_name].push_back(Entry{id, std::move(callback)});
  return id;
}

void EventManager::unregister_listener(EventName event_name, ListenerId id) {
  std::lock_guard lock(mutex_);
  auto it = callbacks_.find(event_name);
  if (it == callbacks_.end()) return;
  auto& list = it->second;
  for (auto entry = list.begin(); entry != list.end(); ++entry) {
    if (entry->id == id) {
      list.erase(entry);
      return;
    }
  }
  throw std::out_of_range("listener not registered for " + event_print_name(event_name));
}

void EventManager::trigger(EventName event_name, const EventArgs& args) {
  // The list is walked by position in its current state, so a listener
  // appended meanwhile runs in this trigger too; no lock is held while a
  // listener runs, so listeners may trigger and register themselves.
  for (std::size_t position = 0;; ++position) {
    Listener callback;
    {
      std::lock_guard lock(mutex_);
      auto it = callbacks_.find(event_name);
      if (it == callbacks_.end() || position >= it->second.size()) return;
      callback = it->second[position].callback;
    }
    try {
      if (callback) callback(args);
    } catch (const std::exception& e) {
      std::cout << "Error in callback for " << event_print_name(event_name) << ": " << e.what() << std::endl;
    } catch (...) {
      std::cout << "Error in callback for " << event_print_name(event_name) << ": unknown error" << std::endl;
    }
  }
}

std::size_t EventManager::listener_count(EventName event_name) const {
  std::lock_guard lock(mutex_);
  auto it = callbacks_.find(event_name);
  return it == callbacks_.end() ? 0 : it->second.size();
}

bool EventManager::has_list(EventName event_name) const {
  std::lock_guard lock(mutex_);
  return callbacks_.count(event_name) != 0;
}

}  // namespace quillon
