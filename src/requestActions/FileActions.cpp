#include "FileActions.h"

#include "GetDbFiles.h"
#include "GetDeviceFiles.h"
#include "deleteFile.h"
#include "deleteFromQuillon.h"
#include "downloadFile.h"
#include "downloadMultiple.h"
#include "downloadToQuillon.h"
#include "eraseDisk.h"

namespace quillon {

void add_file_actions(std::vector<ActionPtr>& table, std::shared_ptr<PartSizeChooser> dsc,
                      std::shared_ptr<autoDownloader> dav, const DeviceActionServices& services) {
  table.push_back(std::make_shared<GetDeviceFiles>(dsc, services));
  table.push_back(std::make_shared<eraseDiskAction>(dsc, services));
  table.push_back(std::make_shared<deleteFileAction>(dsc, dav, services));
  if (!dav) return;
  table.push_back(std::make_shared<downloadFileAction>(dav, services));
  table.push_back(std::make_shared<downloadMultiple>(dav, services));
  table.push_back(std::make_shared<deleteFileDavAction>(dav, services));
  table.push_back(std::make_shared<downloadFileDavAction>(dav, services));
  table.push_back(std::make_shared<GetDbFiles>(dav->db_path()));
}

}  // namespace quillon
