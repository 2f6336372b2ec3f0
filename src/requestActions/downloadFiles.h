#pragma once
// "downloadFiles" (old name "downloadFileList"): several files of one
// instrument as one streamed ZIP: the stored copies first, from the store
// alone, then the rest from the instrument at the highest priority.
#include "requestActions/FileActionSupport.h"

namespace quillon {

class downloadMultiple : public FileAction {
 public:
  downloadMultiple(std::shared_ptr<autoDownloader> dav, DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;

 private:
  JobSlots preparations_{16};
};

}  // namespace quillon
