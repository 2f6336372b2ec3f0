#pragma once
// The file actions of the action table: instrument file lists, direct
// downloads, ZIP downloads, deletions on the instrument and in the store,
// queueing into the store, the store's file list and the working-folder erase.
#include <memory>
#include <vector>

#include "Device/protocol/PartSizeChooser.h"
#include "UserInterface/Action.h"
#include "requestActions/DeviceActionServices.h"

namespace quillon {

class autoDownloader;

// Appends them to a table being built; without an automatic downloader
// only the actions that need the instrument alone are added.
void add_file_actions(std::vector<ActionPtr>& table, std::shared_ptr<PartSizeChooser> dsc,
                      std::shared_ptr<autoDownloader> dav, const DeviceActionServices& services = {});

}  // namespace quillon
