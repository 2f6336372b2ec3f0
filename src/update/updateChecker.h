#pragma once
// Whether the update endpoint offers a newer or a critical version: the
// manifest "update.json" (cached for a while, shared by every checker) and
// the list "criticalVersions.txt", with the version syntax and comparison.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/JsonText.h"
#include "update/UpdateSettings.h"

namespace quillon {

// The last manifest fetched well and when; request threads, the WebSocket
// thread and the download threads read and fill it.
class ManifestCache {
 public:
  std::optional<Json> fresh(double now, double max_age) const;
  void store(Json manifest, double now);

 private:
  mutable std::mutex mutex_;  // guards both fields
  std::optional<Json> manifest_;
  double fetched_at_ = 0;
};

// The process's one cache.
std::shared_ptr<ManifestCache> shared_manifest_cache();

// The archive entry of this platform in a manifest: "platforms" -> "QG500" on
// the unit, else -> system -> architecture. Throws when a level is missing.
const Json& platform_entry(const Json& manifest, const UpdateSettings& settings);

// A reply body as JSON, refused past 64 levels of nesting.
Json parse_manifest(const std::string& body);

using Version = std::vector<long long>;

class updateCheck {
 public:
  explicit updateCheck(UpdateSettings settings = process_update_settings(),
                       std::shared_ptr<ManifestCache> cache = shared_manifest_cache());

  // The manifest (cached or fetched), or an empty object; never fails.
  Json getJson();
  Json getValue(const std::string& key, const Json& error = "---");
  Json getVersion();
  Json getChangelog();
  Json getDate();
  // The offered version as text (a non-text value in its JSON form).
  std::string getVersionText();

  static Version parseVersion(const std::string& version);
  static int compare_versions(const Version& v1, const Version& v2);

  // True when a newer version is offered; throws "Error checking update".
  bool operator()();
  bool isCritical();
  Json get();
  std::string getStatusMessage();

  const UpdateSettings& settings() const { return settings_; }

 private:
  UpdateSettings settings_;
  std::shared_ptr<ManifestCache> cache_;
};

}  // namespace quillon
