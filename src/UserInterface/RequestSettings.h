#pragma once
// What the request core reads of the configuration, and where its log lines
// go: by default the process configuration and logger. Tests swap both.
#include <functional>
#include <string>

#include "core/JsonText.h"
#include "core/Logger.h"

namespace quillon {

// Answers the value of an "app" setting, or `fallback` when neither the
// configuration nor its defaults hold it. May throw; callers decide.
using SettingReader = std::function<Json(const std::string& key, const Json& fallback)>;

// An empty reader puts the process configuration back.
void set_request_setting_reader(SettingReader reader);
Json request_setting(const std::string& key, const Json& fallback);

// The logger of the request core (dispatcher, requests, HTTP server).
// nullptr puts the process logger back.
void set_request_logger(LoggerClass* log);
LoggerClass& request_logger();

}  // namespace quillon
