/*
 * Sends and receives bytes for one instrument by its device number. Both directions follow one
 * scheme: a non-zero result leads to GetExtendedError(), which tells a vanished instrument, thrown
 * as Disconnected, from other failures, and those get one repeat at once. If the repeat fails too,
 * the log gets the extended code and the exception carries the library call's own result.
 */
#include "Device/links/WindowsVelmorDevice.h"

#include <stdexcept>
#include <vector>

#include "Device/exceptions.h"
#include "core/Logger.h"

namespace quillon {

WindowsVelmorDevice::WindowsVelmorDevice(std::shared_ptr<const VelmorFunctions> lib_, int device_number_, int bufferSize_)
    : lib(std::move(lib_)), device_number(device_number_), address(device_number_), bufferSize(bufferSize_) {
  // GetDevicesList and ResetUSB may be null, as this class does not call them.
  if (!lib || !lib->WriteData || !lib->ReadData || !lib->GetExtendedError)
    throw std::invalid_argument("USB library functions missing");
}

int WindowsVelmorDevice::write(std::string_view data, int) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const auto n = static_cast<std::int32_t>(data.size());
  if (lib->WriteData(bytes, n, device_number) == 0) return n;
  // Asked before the repeat, so a vanished instrument is not written to again.
  if (lib->GetExtendedError() == kInstrumentGone) throw Disconnected();
  const std::int32_t second = lib->WriteData(bytes, n, device_number);
  if (second == 0) return n;
  const std::int32_t code = lib->GetExtendedError();
  if (code == kInstrumentGone) throw Disconnected();
  logger().error("Write failed with error code: " + std::to_string(code) + " on dev number " + std::to_string(device_number));
  throw std::runtime_error("Write failed with error code: " + std::to_string(second));
}

std::string WindowsVelmorDevice::read(int, int timeout) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bufferSize), 0);
  std::int32_t count = 0;
  // Reads count when called, so it serves both attempts. The count is kept within the buffer: -1
  // gives an empty string, and one above bufferSize gives bufferSize bytes.
  auto result = [&] {
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(count < 0 ? 0 : count), buffer.size());
    return std::string(reinterpret_cast<const char*>(buffer.data()), n);
  };
  if (lib->ReadData(buffer.data(), bufferSize, &count, timeout, device_number) == 0) return result();
  if (lib->GetExtendedError() == kInstrumentGone) throw Disconnected();
  const std::int32_t second = lib->ReadData(buffer.data(), bufferSize, &count, timeout, device_number);
  if (second == 0) return result();
  const std::int32_t code = lib->GetExtendedError();
  if (code == kInstrumentGone) throw Disconnected();
  logger().error("Read failed with error code: " + std::to_string(code) + " on dev number " + std::to_string(device_number));
  throw std::runtime_error("Read failed with error code: " + std::to_string(second));
}

}  // namespace quillon
