#pragma once
// "getFileList": the files on the selected instruments' disks, read anew
// from each working folder, filtered by type and creation time, as one flat
// list or a tree of folders.
#include "requestActions/FileActionSupport.h"

namespace quillon {

class GetDeviceFiles : public DeviceAction {
 public:
  explicit GetDeviceFiles(std::shared_ptr<PartSizeChooser> dsc = nullptr, DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quillon
