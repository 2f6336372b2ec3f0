#pragma once
// "setDavConfig": the automatic-download settings ("autoDownload" of "app"):
// the transfer gate, the store folder, deletion after download, the filters
// and the two kinds of storage clearing. A size limit below what the store
// already holds is refused, so no setting ever deletes stored files at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "UserInterface/Action.h"
#include "UserInterface/Request.h"
#include "core/Config.h"

namespace quillon {

struct DavSettingsServices {
  // Bytes of the complete stored files, as the automatic downloader keeps
  // them (its current store size).
  std::function<std::uint64_t()> currentSize = [] { return std::uint64_t{0}; };
  // Bytes free to unprivileged use on the file system holding `folder`;
  // throws when it cannot be told.
  std::function<std::uint64_t(const std::filesystem::path& folder)> freeSpace;
  // Where the store folder may always lie.
  std::filesystem::path dataFolder;
};

// Bytes per unit, "gb", "mb" or "kb" in any letter case; any other text
// counts as "gb".
std::uint64_t size_unit_factor(const Json& unit);

// The one check of a new storage limit, for "setDavConfig" and "setConfig":
// the refusal text when `limit` `unit` is below the `stored` bytes (no
// setting may empty the store at once), none when it may stand.
std::optional<std::string> storage_limit_refusal(const Json& limit, const Json& unit, std::uint64_t stored);

class setDavConfigAction : public Action {
 public:
  explicit setDavConfigAction(DavSettingsServices dav, Config& cfg = config());
  void execute(Request& request, const ActionArgs& args) override;

  DavSettingsServices dav;

 private:
  void warn_when_short_of_space(Request& request);

  Config& config_;
};

}  // namespace quillon
