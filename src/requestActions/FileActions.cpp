#include "requestActions/FileActions.h"

#include "autoFileDownload/autoDownloader.h"
#include "requestActions/deleteFiles.h"
#include "requestActions/deleteFilesFromQuillon.h"
#include "requestActions/downloadCurrentFile.h"
#include "requestActions/downloadFiles.h"
#include "requestActions/eraseDisk.h"
#include "requestActions/getFileList.h"
#include "requestActions/getFileListFromQuillon.h"
#include "requestActions/syncToQuillon.h"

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
  table.push_back(std::make_shared<GetDbFiles>(
      dav->db_path(), [dav](const File& row) { return dav->store().stopReason(row); }));
}

}  // namespace quillon
