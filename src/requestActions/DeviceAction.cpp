#include "requestActions/DeviceAction.h"

namespace quillon {

DeviceAction::DeviceAction(std::string_view className, std::shared_ptr<PartSizeChooser> dsc_,
                           DeviceActionServices services)
    : Action(className), dsc(std::move(dsc_)), services_(std::move(services)) {}

}  // namespace quillon
