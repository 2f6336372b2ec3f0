#include "BufferWindow.h"

namespace quillon {

_BufferWindow _BufferWindow::empty(Json header, MeasurementType context_type, std::string device_type) {
  _BufferWindow w;
  w.header = std::move(header);
  w.context_type = context_type;
  w.device_type = std::move(device_type);
  return w;
}

}  // namespace quillon
