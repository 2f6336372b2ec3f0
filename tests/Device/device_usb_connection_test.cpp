#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Device/DeviceTestLog.h"
#include "Device/exceptions.h"
#include "Device/links/LoggingConnection.h"
#include "Device/links/UsbConnection.h"

namespace quillon {
namespace {

using test::CaptureLog;
using Level = LoggerClass::Level;
using Strings = std::vector<std::string>;

// One USB endpoint pair: packets to read ("!T" a time-out, "!D" the device
// gone), pieces written, and the sizes asked for.
class FakeEndpoint : public EndPoint {
 public:
  explicit FakeEndpoint(std::optional<int> size = std::nullopt) : size_(size) {}
  void write(std::string_view data, int) override {
    std::lock_guard lock(mutex_);
    if (gone) throw Disconnected();
    written.emplace_back(data);
  }
  std::string read(int size, int) override {
    std::lock_guard lock(mutex_);
    asked.push_back(size);
    if (gone) throw Disconnected();
    if (packets.empty()) throw TimeoutError("LIBUSB_ERROR_TIMEOUT");
    std::string p = packets.front();
    packets.pop_front();
    if (p == "!T") throw TimeoutError("LIBUSB_ERROR_TIMEOUT");
    if (p == "!D") throw Disconnected();
    return p;
  }
  std::optional<int> get_buffer_size() const override { return size_; }

  std::deque<std::string> packets;
  Strings written;
  std::vector<int> asked;
  bool gone = false;

 private:
  std::optional<int> size_;
  std::mutex mutex_;
};

struct UsbFixture {
  explicit UsbFixture(std::deque<std::string> pending = {}, std::optional<int> size = std::nullopt)
      : endpoint(std::make_shared<FakeEndpoint>(size)) {
    endpoint->packets = std::move(pending);
    link = std::make_shared<UsbConnection>(UsbDevice{.bus = 1, .address = 7, .handle = nullptr}, endpoint, endpoint, &log);
  }
  CaptureLog log;
  std::shared_ptr<FakeEndpoint> endpoint;
  std::shared_ptr<UsbConnection> link;
};

TEST(UsbConnection, ConstructionDrainsPendingBytesAndLeavesTheLockFree) {
  UsbFixture f({"old", "er", ""});
  EXPECT_TRUE(f.endpoint->packets.empty());
  EXPECT_EQ(f.link->con_type, connectionEnum::USB);
  EXPECT_EQ(f.link->defaultTimeout, 4000);
  EXPECT_EQ(f.link->bufferSize, 64);
  EXPECT_EQ(f.link->dev.address, 7);
  f.link->begin_transaction();  // would block if the drain had kept it
  f.link->end_transaction();
}

TEST(UsbConnection, CommandsGoOutInPiecesOfTheEndpointSize) {
  struct Case {
    std::optional<int> size;
    std::size_t length;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {std::nullopt, 64, {64}},         {std::nullopt, 65, {64, 1}}, {std::nullopt, 130, {64, 64, 2}},
      {std::nullopt, 0, {}},            {std::nullopt, 128, {64, 64}}, {33554432, 1000, {1000}},
  };
  for (const auto& c : cases) {
    UsbFixture f({}, c.size);
    const std::string command(c.length, 'c');
    f.link->begin_transaction();
    f.link->write(command);
    f.link->end_transaction();
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& piece : f.endpoint->written) {
      sizes.push_back(piece.size());
      joined += piece;
    }
    EXPECT_EQ(sizes, c.pieces) << c.length;
    EXPECT_EQ(joined, command);
  }
}

TEST(UsbConnection, WriteAndReadOutsideATransactionAreRefused) {
  UsbFixture f;
  f.endpoint->packets = {"#1;"};
  EXPECT_THROW(f.link->write("#1,N?;"), std::logic_error);
  EXPECT_THROW(f.link->read(), std::logic_error);
  EXPECT_TRUE(f.endpoint->written.empty());
  EXPECT_EQ(f.endpoint->packets.size(), 1u);
  EXPECT_TRUE(f.log.has(Level::Error, "write without begin_transaction"));
  EXPECT_TRUE(f.log.has(Level::Error, "read without begin_transaction"));
}

TEST(UsbConnection, ReadAlwaysAsksFor64Bytes) {
  UsbFixture f({}, 33554432);
  f.endpoint->asked.clear();
  f.endpoint->packets = {"#1,N5;"};
  f.link->begin_transaction();
  EXPECT_EQ(f.link->read(), "#1,N5;");
  f.link->end_transaction();
  EXPECT_EQ(f.endpoint->asked, std::vector<int>{64});
}

TEST(UsbConnection, ExchangesReadWholeRepliesOverPackets) {
  struct Case {
    std::deque<std::string> packets;
    std::string reply;
  };
  const std::string full = std::string(63, 'x') + ";";
  const Case cases[] = {
      {{"#1,N12345;"}, "#1,N12345;"},
      {{full, ""}, full},                          // a full packet ending in ';', then the empty probe
      {{std::string(64, 'a'), "b;"}, std::string(64, 'a') + "b;"},
      {{full, "more;", ""}, full + "more;"},       // the probe found more: reading goes on
      {{"", "#1;"}, "#1;"},
  };
  for (const auto& c : cases) {
    UsbFixture f;
    f.endpoint->packets = c.packets;
    EXPECT_EQ(f.link->read_single("#1,N?;", true, 100), c.reply) << c.reply;
  }
}

TEST(UsbConnection, FailedExchangeFreesTheLinkForTheNext) {
  UsbFixture f;
  f.endpoint->packets = {"!T", "#1,N5;"};
  EXPECT_THROW(f.link->read_single("#1,N?;", true, 100), std::exception);
  EXPECT_EQ(f.link->read_single("#1,N?;", true, 100), "#1,N5;");
}

TEST(UsbConnection, UnpluggedInstrumentDrainsQuietlyAndTheNextExchangeReportsTheLoss) {
  UsbFixture f;
  f.endpoint->gone = true;
  EXPECT_NO_THROW(f.link->clear_queue());
  f.link->begin_transaction();
  EXPECT_THROW(f.link->write("#3,A?;"), Disconnected);
  EXPECT_THROW(f.link->read(), Disconnected);
  f.link->end_transaction();
  EXPECT_THROW(f.link->read_single("#3,A?;"), Disconnected);
  // The logging wrapper passes the loss on unchanged.
  LoggingConnection wrapper(f.link, "5", "410", nullptr, 500, &f.log);
  EXPECT_THROW(wrapper.read_single("#3,A?;"), Disconnected);
}

TEST(UsbConnection, TransactionsOfTwoThreadsDoNotInterleave) {
  UsbFixture f;
  for (int i = 0; i < 200; ++i) f.endpoint->packets.push_back("#1;");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = std::to_string(t);
      for (int i = 0; i < 25; ++i) f.link->read_single("#" + id + std::string(70, 'p') + id + ";", true, 100);
    });
  }
  for (auto& thread : threads) thread.join();
  // Each command's two pieces follow each other.
  ASSERT_EQ(f.endpoint->written.size(), 200u);
  for (std::size_t i = 0; i < f.endpoint->written.size(); i += 2) {
    EXPECT_EQ(f.endpoint->written[i].size(), 64u);
    const std::string& tail = f.endpoint->written[i + 1];
    ASSERT_EQ(tail.size(), 10u);
    EXPECT_EQ(tail[8], f.endpoint->written[i][1]);  // the same thread's command
  }
}

}  // namespace
}  // namespace quillon
