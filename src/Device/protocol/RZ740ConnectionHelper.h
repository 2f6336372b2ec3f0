#pragma once
// Protocol object of the model that the type code in the class name selects.
#include "Device/protocol/connectionHelper.h"

namespace quillon {

class RZ740ConnectionHelper : public connectionHelper {
 public:
  using connectionHelper::connectionHelper;

 protected:
  bool isInVibrationsMode_impl() override { return true; }
  double getFFTSeparation_impl() override;
  bool isSpectrumFFT_impl() override;
  // Values follow only a blank at byte 3 (not a zero byte).
  bool isSpectrumInResponse_impl(const std::string& reply) override;
};

}  // namespace quillon
