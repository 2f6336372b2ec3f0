#pragma once
// "deleteFiles" (old name "deleteFile"): deletes files on one connected
// instrument and tells the automatic downloader of each deletion.
#include "requestActions/FileActionSupport.h"

namespace quillon {

class deleteFileAction : public FileAction {
 public:
  deleteFileAction(std::shared_ptr<PartSizeChooser> dsc, std::shared_ptr<autoDownloader> dav,
                   DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quillon
