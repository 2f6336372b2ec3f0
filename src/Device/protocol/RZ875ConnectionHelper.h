#pragma once
// Protocol object of the model that the type code in the class name selects.
#include "Device/protocol/RZ870ConnectionHelper.h"

namespace quillon {

class RZ875ConnectionHelper : public RZ870ConnectionHelper {
 public:
  using RZ870ConnectionHelper::RZ870ConnectionHelper;

 protected:
  std::vector<long long> get_rolling_times_impl() override;
};

}  // namespace quillon
