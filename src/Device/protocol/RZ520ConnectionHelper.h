#pragma once
// Protocol object of the model that the type code in the class name selects.
#include "Device/protocol/connectionHelper.h"

namespace quillon {

class RZ520ConnectionHelper : public connectionHelper {
 public:
  using connectionHelper::connectionHelper;

 protected:
  std::string getValues_impl() override;
  std::vector<long long> get_rolling_times_impl() override;
};

}  // namespace quillon
