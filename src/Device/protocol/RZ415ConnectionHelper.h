#pragma once
// Protocol object of the model that the type code in the class name selects.
#include "Device/protocol/connectionHelper.h"

namespace quillon {

class RZ415ConnectionHelper : public connectionHelper {
 public:
  using connectionHelper::connectionHelper;

 protected:
  // Asks its spectrum with "#3;", whatever command the caller names.
  SpectrumResult read_spectrum_impl(bool add_to_Log, int timeout, const std::string& command) override;
};

}  // namespace quillon
