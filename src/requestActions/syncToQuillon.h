#pragma once
// "syncToQuillon" (old name "downloadToServer"): queues chosen files of one
// connected instrument into the local store ahead of the automatic download.
#include "requestActions/FileActionSupport.h"

namespace quillon {

class downloadFileDavAction : public FileAction {
 public:
  explicit downloadFileDavAction(std::shared_ptr<autoDownloader> dav, DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;

 private:
  JobSlots queues_{16};
};

}  // namespace quillon
