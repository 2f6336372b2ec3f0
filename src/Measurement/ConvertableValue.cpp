#include "ConvertableValue.h"

#include "Numbers.h"

namespace quillon {

double _ConvertableValue::round_sig(double x, int sig) const {
  return quillon::round_sig(x, sig).get<double>();
}

}  // namespace quillon
