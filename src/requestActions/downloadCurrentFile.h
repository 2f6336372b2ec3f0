#pragma once
// "downloadCurrentFile" (old name "downloadFile"): one instrument file as a
// streamed file reply, by path (the stored copy, or the instrument at the
// highest priority) or the file being recorded, followed while it grows.
#include "requestActions/FileActionSupport.h"

namespace quillon {

class downloadFileAction : public FileAction {
 public:
  downloadFileAction(std::shared_ptr<autoDownloader> dav, DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;

 private:
  void byPath(Request& request, const std::shared_ptr<Device>& instrument, const Json& value, long long offset);
  void current(Request& request, const std::shared_ptr<Device>& instrument, const Json& value);
  void storedCopy(Request& request, const std::string& serial, const std::string& path);
  JobSlots recordings_{16};
  JobSlots copies_{16};
};

}  // namespace quillon
