/*
 * Builds a window with no slots or columns that still carries the header and types.
 */
#include "Measurement/BufferWindow.h"

namespace quillon {

BufferWindow BufferWindow::empty(Json header, MeasurementType context_type, std::string device_type) {
  BufferWindow w;
  w.header = std::move(header);
  w.context_type = context_type;
  w.device_type = std::move(device_type);
  return w;
}

}  // namespace quillon
