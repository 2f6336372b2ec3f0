#pragma once
// "getFileListFromQuillon" (old name "getFileListFromServer"): the local
// store's records per instrument, read from database.db, with the reason a
// stopped copy was given (which the store keeps in memory).
#include <functional>
#include <optional>
#include <string>

#include "autoFileDownload/StoreDatabase.h"

#include "requestActions/DeviceAction.h"

namespace quillon {

class GetDbFiles : public Action {
 public:
  // Why the copy of a failed, skipped or disconnected row stopped, if known.
  using StopReasons = std::function<std::optional<std::string>(const File& row)>;
  explicit GetDbFiles(std::string db_path, StopReasons reasons = {});
  void execute(Request& request, const ActionArgs& args) override;

  const std::string db_path;

 private:
  // Adds "reason" to the entry of a stopped copy whose reason is known.
  void addReason(Json& entry, const File& row) const;

  const StopReasons reasons_;
};

}  // namespace quillon
