#include "Manager.h"

namespace quillon {

Manager::Manager() = default;

}  // namespace quillon
