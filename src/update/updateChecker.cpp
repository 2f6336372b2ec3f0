#include "update/updateChecker.h"

#include <cctype>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "core/Clock.h"
#include "core/Logger.h"

namespace quillon {

namespace {

double wall_clock_now(const UpdateSettings& s) {
  return s.now ? s.now() : host_clock()->wall();
}

long long parse_part(const std::string& part) {
  std::size_t i = 0;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  if (i == part.size()) throw std::invalid_argument("invalid version part: '" + part + "'");
  long long value = 0;
  for (; i < part.size(); ++i) {
    const char c = part[i];
    if (c < '0' || c > '9') throw std::invalid_argument("invalid version part: '" + part + "'");
    if (value > (std::numeric_limits<long long>::max() - (c - '0')) / 10) {
      throw std::invalid_argument("version part too large: '" + part + "'");
    }
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Lines split at LF, CR or CR LF.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

std::optional<Json> ManifestCache::fresh(double now, double max_age) const {
  std::lock_guard lock(mutex_);
  if (manifest_ && now - fetched_at_ < max_age) return manifest_;
  return std::nullopt;
}

void ManifestCache::store(Json manifest, double now) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(manifest);
  fetched_at_ = now;
}

Json parse_manifest(const std::string& body) {
  try {
    return parse_json_text(body);
  } catch (const JsonReadError& e) {
    throw std::runtime_error(std::string("the update manifest is not readable JSON (") + e.what() + ")");
  }
}

std::shared_ptr<ManifestCache> shared_manifest_cache() {
  static const auto cache = std::make_shared<ManifestCache>();
  return cache;
}

const Json& platform_entry(const Json& manifest, const UpdateSettings& settings) {
  if (!manifest.is_object()) throw std::runtime_error("the update manifest is not a JSON object");
  const Json& platforms = manifest.at("platforms");
  if (!settings.unit_serial.empty()) return platforms.at("QG500");
  if (!settings.architecture) throw std::runtime_error("this build has no update architecture");
  return platforms.at(settings.system).at(*settings.architecture);
}

updateCheck::updateCheck(UpdateSettings settings, std::shared_ptr<ManifestCache> cache)
    : settings_(std::move(settings)), cache_(std::move(cache)) {}

Json updateCheck::getJson() {
  const double now = wall_clock_now(settings_);
  if (auto cached = cache_->fresh(now, settings_.manifest_max_age_seconds)) return *cached;
  // An installation without an update host has the check off: nothing is
  // offered, and that is no error (the start-up status line says why).
  if (!settings_.server_url) return Json::object();
  try {
    Json manifest =
        parse_manifest(https_get(endpoint_of(settings_) + "/update.json", settings_.check_limits, settings_.ca_file));
    if (!manifest.is_object()) {
      logger().error("Update JSON is not a dictionary");
      return Json::object();
    }
    cache_->store(manifest, wall_clock_now(settings_));
    return manifest;
  } catch (const std::exception& e) {
    logger().error(std::string("Unexpected error: ") + e.what());
    return Json::object();
  }
}

Json updateCheck::getValue(const std::string& key, const Json& error) {
  try {
    Json manifest = getJson();
    auto it = manifest.find(key);
    return it == manifest.end() ? error : *it;
  } catch (const std::exception& e) {
    logger().error(std::string("checking update ") + e.what());
    return "error";
  }
}

Json updateCheck::getVersion() { return getValue("version", "0.0.0"); }
Json updateCheck::getChangelog() { return getValue("notes", "---"); }
Json updateCheck::getDate() { return getValue("date", "2000-01-01"); }

std::string updateCheck::getVersionText() {
  Json v = getVersion();
  return v.is_string() ? v.get<std::string>() : v.dump();
}

Version updateCheck::parseVersion(const std::string& version) {
  std::size_t start = 0;
  while (start < version.size() && std::isspace(static_cast<unsigned char>(version[start]))) ++start;
  std::size_t end = start;
  while (end < version.size() && !std::isspace(static_cast<unsigned char>(version[end]))) ++end;
  const std::string word = version.substr(start, end - start);
  if (word.empty()) throw std::invalid_argument("empty version text");
  Version parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = word.find('.', from);
    parts.push_back(parse_part(word.substr(from, dot == std::string::npos ? std::string::npos : dot - from)));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  return parts;
}

int updateCheck::compare_versions(const Version& v1, const Version& v2) {
  const std::size_t n = std::max(v1.size(), v2.size());
  for (std::size_t i = 0; i < n; ++i) {
    const long long a = i < v1.size() ? v1[i] : 0;
    const long long b = i < v2.size() ? v2[i] : 0;
    if (a > b) return 1;
    if (a < b) return -1;
  }
  return 0;
}

bool updateCheck::operator()() {
  try {
    const Version running = parseVersion(settings_.running_version);
    const Json offered = getVersion();
    if (!offered.is_string()) throw std::invalid_argument("the offered version is not a text");
    return compare_versions(running, parseVersion(offered.get<std::string>())) == -1;
  } catch (const std::exception& e) {
    logger().error(std::string("update check call"), std::string(e.what()));
    throw std::runtime_error("Error checking update");
  }
}

bool updateCheck::isCritical() {
  try {
    const std::string list = https_get(endpoint_of(settings_) + "/criticalVersions.txt", settings_.check_limits,
                                       settings_.ca_file);
    const Version running = parseVersion(settings_.running_version);
    for (const std::string& line : lines_of(list)) {
      if (compare_versions(running, parseVersion(line)) == -1) return true;
    }
  } catch (const std::exception&) {
    // Unreachable or malformed: not critical.
  }
  return false;
}

Json updateCheck::get() {
  if (!(*this)()) return Json{{"available", false}};
  Json summary = Json::object();
  summary["available"] = true;
  summary["date"] = getDate();
  summary["changelog"] = getChangelog();
  summary["version"] = getVersion();
  summary["critical"] = isCritical();
  return summary;
}

std::string updateCheck::getStatusMessage() {
  // Logged as information by the start-up notifiers; the check is off, not failing.
  if (!settings_.server_url) return "Unable to check for updates: " + settings_.missing_host_message;
  try {
    if (!(*this)()) return "You have the latest app version";
    return isCritical() ? "Important update available" : "Update available";
  } catch (const std::exception& e) {
    logger().error(std::string("Error in getStatusMessage: ") + e.what());
    return "Unable to check for updates";
  }
}

}  // namespace quillon
