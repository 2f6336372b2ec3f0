#pragma once
// Protocol object of the model that the type code in the class name selects.
#include "Device/protocol/RZ740ConnectionHelper.h"

namespace quillon {

class RZ745ConnectionHelper : public RZ740ConnectionHelper {
 public:
  using RZ740ConnectionHelper::RZ740ConnectionHelper;

 protected:
  // Everything as the RZ740.
};

}  // namespace quillon
