#pragma once
// "deleteFilesFromQuillon" (old name "deleteFromServer"): removes stored
// copies, named by their store paths or device paths, through the
// automatic downloader.
#include "requestActions/FileActionSupport.h"

namespace quillon {

class deleteFileDavAction : public FileAction {
 public:
  explicit deleteFileDavAction(std::shared_ptr<autoDownloader> dav, DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;
};

// The rows of `serial` not yet removed whose store path (davPath) or device
// path (onDevicePath) is one of `paths`, queried in chunks that stay under
// SQLite's parameter limit.
std::vector<File> stored_copies(const std::string& db_path, const std::string& serial,
                                const std::vector<std::string>& paths);

}  // namespace quillon
