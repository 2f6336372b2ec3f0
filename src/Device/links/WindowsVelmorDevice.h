#pragma once
// One instrument reached through the maker's Windows USB library. The
// library's functions come as a table of pointers, so the logic builds and
// is tested everywhere; only Windows fills the table from the DLL.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#if defined(_WIN32)
#define QUILLON_VELMOR_CALL __stdcall
#else
#define QUILLON_VELMOR_CALL
#endif

namespace quillon {

struct VelmorFunctions {
  std::int32_t(QUILLON_VELMOR_CALL* WriteData)(const std::uint8_t* data, std::int32_t count, std::int32_t device) = nullptr;
  std::int32_t(QUILLON_VELMOR_CALL* ReadData)(std::uint8_t* buffer, std::int32_t size, std::int32_t* count,
                                              std::int32_t timeout, std::int32_t device) = nullptr;
  std::int32_t(QUILLON_VELMOR_CALL* GetExtendedError)() = nullptr;
  std::int32_t(QUILLON_VELMOR_CALL* GetDevicesList)(std::uint32_t* list, std::uint32_t capacity,
                                                    std::int32_t* count) = nullptr;
  std::int32_t(QUILLON_VELMOR_CALL* ResetUSB)(std::int32_t device) = nullptr;
};

class WindowsVelmorDevice {
 public:
  static constexpr int kInstrumentGone = -1004;
  WindowsVelmorDevice(std::shared_ptr<const VelmorFunctions> lib, int device_number, int bufferSize = 33554432);

  // Returns the number of bytes sent. One immediate retry; -1004 is Disconnected.
  int write(std::string_view data, int timeout = 2000);
  // Whatever the library delivers into a fresh buffer of bufferSize bytes.
  std::string read(int size = 33554432, int timeout = 1000);

  std::shared_ptr<const VelmorFunctions> lib;
  int device_number;
  int address;
  int bufferSize;
};

}  // namespace quillon
