#pragma once
// Protocol object of the model that the type code in the class name selects.
#include "Device/protocol/connectionHelper.h"

namespace quillon {

class RZ410ConnectionHelper : public connectionHelper {
 public:
  using connectionHelper::connectionHelper;

 protected:
  // Always measures vibration: no query needed.
  bool isInVibrationsMode_impl() override { return true; }
};

}  // namespace quillon
