#pragma once
// "getFileListFromQuillon" (old name "getFileListFromServer"): the local
// store's records per instrument, read from database.db alone.
#include <string>

#include "requestActions/DeviceAction.h"

namespace quillon {

class GetDbFiles : public Action {
 public:
  explicit GetDbFiles(std::string db_path);
  void execute(Request& request, const ActionArgs& args) override;

  const std::string db_path;
};

}  // namespace quillon
