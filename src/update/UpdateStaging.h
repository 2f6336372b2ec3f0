#pragma once
// A new update folder prepared beside the current one and put in its place
// whole: a staging folder in the update folder's parent receives the
// download ("update.zip") and the unpacked members ("unpacked"); only when
// all of it is there does "unpacked" replace the update folder in one
// rename, and the old contents go after. Whatever is left of the staging
// folder is removed when the object goes, so a failed download leaves
// nothing; staging folders of a process that was killed are removed by the
// next one.
#include <filesystem>

namespace quillon {

class UpdateStaging {
 public:
  // Creates the staging folder beside `update_folder`. Throws with the reason.
  explicit UpdateStaging(std::filesystem::path update_folder);
  ~UpdateStaging();
  UpdateStaging(const UpdateStaging&) = delete;
  UpdateStaging& operator=(const UpdateStaging&) = delete;

  // Where the download is written; moved into the new folder by `replace`.
  const std::filesystem::path& archive() const { return archive_; }
  // The new folder's place, made by the unpacking.
  const std::filesystem::path& unpacked() const { return unpacked_; }
  // Moves the archive into the new folder and the new folder over the update
  // folder. Throws when the folder could not be replaced (the old one stays).
  void replace();

  // Removes staging folders left beside `update_folder` by an earlier process.
  static void remove_leftovers(const std::filesystem::path& update_folder);

 private:
  std::filesystem::path update_folder_, folder_, archive_, unpacked_;
};

}  // namespace quillon
