#pragma once
// "downloadFiles" (old name "downloadFileList"): several files of one
// instrument as one streamed ZIP, each from its stored copy or from the
// instrument at the highest priority.
#include "requestActions/FileActionSupport.h"

namespace quillon {

class downloadMultiple : public FileAction {
 public:
  downloadMultiple(std::shared_ptr<autoDownloader> dav, DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;

  // The requested paths that may go into the archive (request order,
  // repeats kept); empty when the request must be refused.
  std::vector<std::string> checkOmit(const Json& device, const std::vector<std::string>& files, bool omit, bool force);

 private:
  JobSlots preparations_{16};
};

}  // namespace quillon
