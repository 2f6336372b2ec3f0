// USB endpoints over a scripted bulk transfer, and the Windows library
// device over a fake function table.
#include <gtest/gtest.h>

#include <ostream>

#include <libusb.h>

#include <cstring>
#include <deque>

#include "Device/exceptions.h"
#include "Device/links/EndPoint.h"
#include "Device/links/UnixEndpoint.h"
#include "Device/links/WindowsUSBEndpoint.h"
#include "Device/links/WindowsVelmorDevice.h"

using namespace quillon;

namespace {

struct Transfer {
  int code;
  std::string data;  // IN: bytes delivered
};

struct FakeBus {
  std::deque<Transfer> script;
  std::vector<std::pair<unsigned char, unsigned int>> calls;  // endpoint, time-out
  std::vector<std::string> sent;
  std::vector<int> asked;
  BulkTransfer fn() {
    return [this](unsigned char ep, unsigned char* buf, int len, int* done, unsigned int timeout) {
      calls.emplace_back(ep, timeout);
      asked.push_back(len);
      Transfer t = script.empty() ? Transfer{LIBUSB_ERROR_TIMEOUT, ""} : script.front();
      if (!script.empty()) script.pop_front();
      if (ep & 0x80) {
        std::size_t n = std::min<std::size_t>(t.data.size(), static_cast<std::size_t>(len));
        std::memcpy(buf, t.data.data(), n);
        *done = static_cast<int>(n);
      } else {
        sent.emplace_back(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
        *done = len;
      }
      return t.code;
    };
  }
};

struct ReadCase {
  const char* name;
  std::vector<Transfer> script;
  int timeout;
  std::string expected;  // "<disc>", "<err:N>"
  std::vector<unsigned int> timeouts;
};
// Names the case in test listings instead of a byte dump.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class UsbRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(UsbRead, OneTransferAndOneRetryAfterTimeOut) {
  const auto& c = GetParam();
  FakeBus bus;
  bus.script.assign(c.script.begin(), c.script.end());
  UnixEndpoint ep(bus.fn(), 0x01, 0x81, 7);
  std::string got;
  try {
    got = ep.read(4096, c.timeout);
  } catch (const Disconnected&) {
    got = "<disc>";
  } catch (const UsbError& e) {
    got = "<err:" + std::to_string(e.code()) + ">";
    EXPECT_STREQ(e.what(), libusb_strerror(static_cast<libusb_error>(e.code())));
  }
  EXPECT_EQ(got, c.expected);
  std::vector<unsigned int> timeouts;
  for (auto& [e, t] : bus.calls) {
    EXPECT_EQ(e, 0x81);
    timeouts.push_back(t);
  }
  EXPECT_EQ(timeouts, c.timeouts);
  for (int len : bus.asked) EXPECT_EQ(len, 64);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbRead,
    ::testing::Values(
        ReadCase{"packet", {{0, "#1,N1;"}}, 1000, "#1,N1;", {1000}},
        ReadCase{"zero_length_packet", {{0, ""}}, 1000, "", {1000}},
        ReadCase{"at_most_64", {{0, std::string(200, 'x')}}, 1000, std::string(64, 'x'), {1000}},
        ReadCase{"timeout_then_data", {{LIBUSB_ERROR_TIMEOUT, ""}, {0, "ok"}}, 250, "ok", {250, 3000}},
        ReadCase{"timeout_twice", {{LIBUSB_ERROR_TIMEOUT, ""}, {LIBUSB_ERROR_TIMEOUT, ""}}, 1000,
                 "<err:" + std::to_string(LIBUSB_ERROR_TIMEOUT) + ">", {1000, 3000}},
        ReadCase{"gone", {{LIBUSB_ERROR_NO_DEVICE, ""}}, 1000, "<disc>", {1000}},
        ReadCase{"gone_during_retry", {{LIBUSB_ERROR_TIMEOUT, ""}, {LIBUSB_ERROR_NO_DEVICE, ""}}, 1000,
                 "<err:" + std::to_string(LIBUSB_ERROR_NO_DEVICE) + ">", {1000, 3000}},
        ReadCase{"stall", {{LIBUSB_ERROR_PIPE, ""}}, 1000, "<err:" + std::to_string(LIBUSB_ERROR_PIPE) + ">", {1000}},
        ReadCase{"io_error", {{LIBUSB_ERROR_IO, ""}}, 1000, "<err:" + std::to_string(LIBUSB_ERROR_IO) + ">", {1000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbWrite, WholeDataInOneTransferNoRetry) {
  FakeBus bus;
  bus.script = {{0, ""}, {LIBUSB_ERROR_NO_DEVICE, ""}, {LIBUSB_ERROR_TIMEOUT, ""}};
  UnixEndpoint ep(bus.fn(), 0x02, 0x82);
  ep.write("#7,LS,\xc3\xa9;", 99);
  EXPECT_EQ(bus.sent[0], "#7,LS,\xc3\xa9;");
  EXPECT_EQ(bus.calls[0], (std::pair<unsigned char, unsigned int>{0x02, 1000}));
  EXPECT_THROW(ep.write("#1;"), Disconnected);
  EXPECT_THROW(ep.write("#1;"), UsbError);
  EXPECT_EQ(bus.calls.size(), 3u);
  EXPECT_EQ(ep.address, 0);
  EXPECT_FALSE(ep.get_buffer_size());
}

TEST(UsbWrite, FailingEndpoint) {
  FailingEndpoint ep;
  try {
    ep.write("x");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Test write exception");
  }
  try {
    ep.read(64, 5);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Test read exception");
  }
}

// The fake library: scripted results and extended errors, calls recorded.
struct FakeLib {
  static inline std::deque<std::int32_t> results;
  static inline std::deque<std::int32_t> errors;
  static inline std::string delivered;
  static inline std::vector<std::string> written;
  static inline std::vector<std::int32_t> read_sizes, read_timeouts, devices;
  static void reset() {
    results.clear();
    errors.clear();
    delivered.clear();
    written.clear();
    read_sizes.clear();
    read_timeouts.clear();
    devices.clear();
  }
  static std::int32_t next() {
    if (results.empty()) return 0;
    auto r = results.front();
    results.pop_front();
    return r;
  }
  static std::int32_t WriteData(const std::uint8_t* d, std::int32_t n, std::int32_t dev) {
    written.emplace_back(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n));
    devices.push_back(dev);
    return next();
  }
  static std::int32_t ReadData(std::uint8_t* buf, std::int32_t size, std::int32_t* count, std::int32_t timeout,
                               std::int32_t dev) {
    read_sizes.push_back(size);
    read_timeouts.push_back(timeout);
    devices.push_back(dev);
    std::int32_t r = next();
    if (r == 0) {
      std::memcpy(buf, delivered.data(), delivered.size());
      *count = static_cast<std::int32_t>(delivered.size());
    }
    return r;
  }
  static std::int32_t GetExtendedError() {
    if (errors.empty()) return 0;
    auto e = errors.front();
    errors.pop_front();
    return e;
  }
  static std::shared_ptr<const VelmorFunctions> table() {
    auto t = std::make_shared<VelmorFunctions>();
    t->WriteData = &WriteData;
    t->ReadData = &ReadData;
    t->GetExtendedError = &GetExtendedError;
    return t;
  }
};

struct LibCase {
  const char* name;
  std::vector<std::int32_t> results;
  std::vector<std::int32_t> errors;
  std::string outcome;  // "ok", "disc", or the error text
  std::size_t calls;
};
// Names the case in test listings instead of a byte dump.
void PrintTo(const LibCase& c, std::ostream* os) { *os << c.name; }

class VelmorCalls : public ::testing::TestWithParam<LibCase> {};

TEST_P(VelmorCalls, WriteAndReadRetryOnce) {
  const auto& c = GetParam();
  for (bool reading : {false, true}) {
    FakeLib::reset();
    FakeLib::results.assign(c.results.begin(), c.results.end());
    FakeLib::errors.assign(c.errors.begin(), c.errors.end());
    FakeLib::delivered = std::string(100, 'r');
    WindowsVelmorDevice dev(FakeLib::table(), 3, 4096);
    std::string outcome;
    try {
      if (reading) {
        EXPECT_EQ(dev.read(64), std::string(100, 'r'));
      } else {
        EXPECT_EQ(dev.write("\xc3\xa9x"), 3);
      }
      outcome = "ok";
    } catch (const Disconnected&) {
      outcome = "disc";
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    std::string expected = c.outcome;
    if (expected.find("failed") != std::string::npos && reading) expected.replace(0, 5, "Read");
    EXPECT_EQ(outcome, expected) << (reading ? "read" : "write");
    EXPECT_EQ(FakeLib::devices.size(), c.calls);
    for (auto d : FakeLib::devices) EXPECT_EQ(d, 3);
    for (auto s : FakeLib::read_sizes) EXPECT_EQ(s, 4096);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VelmorCalls,
    ::testing::Values(LibCase{"first_call", {0}, {}, "ok", 1}, LibCase{"retry_succeeds", {5, 0}, {-7}, "ok", 2},
                      LibCase{"gone_at_once", {5}, {-1004}, "disc", 1},
                      LibCase{"gone_on_second", {5, 6}, {-7, -1004}, "disc", 2},
                      LibCase{"both_fail", {5, 6}, {-7, -8}, "Write failed with error code: 6", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VelmorDevice, AddressAndEndpoints) {
  FakeLib::reset();
  FakeLib::delivered = "";
  auto dev = std::make_shared<WindowsVelmorDevice>(FakeLib::table(), 12, 1024);
  EXPECT_EQ(dev->address, dev->device_number);
  EXPECT_EQ(dev->read(64, 700), "");
  EXPECT_EQ(FakeLib::read_timeouts.back(), 700);
  WindowsUSBEndpoint out(dev, true), in(dev, false);
  EXPECT_EQ(out.get_buffer_size(), 33554432);
  out.write("#1,N?;");
  in.write("#1;");
  EXPECT_EQ(FakeLib::written, (std::vector<std::string>{"#1,N?;", "#1;"}));
  FakeLib::delivered = "#1,N5;";
  EXPECT_EQ(in.read(64, 100), "#1,N5;");
  EXPECT_EQ(out.read(64, 100), "#1,N5;");
  EXPECT_EQ(WindowsUSBEndpoint(dev, true, 77).get_buffer_size(), 77);
  EXPECT_THROW(WindowsVelmorDevice(std::make_shared<VelmorFunctions>(), 1), std::invalid_argument);
}

}  // namespace
