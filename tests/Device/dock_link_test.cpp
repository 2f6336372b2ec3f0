// The docked instrument link: relay writes and reads over a station link.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Device/ManagerTestSupport.h"
#include "Device/links/dockedConnection.h"
#include "sim/DockStation.h"

namespace quillon {
namespace {

using test::ScriptedStationLink;

struct LinkFixture : ::testing::Test {
  std::shared_ptr<ScriptedStationLink> station = std::make_shared<ScriptedStationLink>();
  test::CaptureLog log;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::uint32_t> resets;

  DockedLinkSettings settings() {
    DockedLinkSettings s;
    s.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    s.log = &log;
    return s;
  }
  std::unique_ptr<dockedConnection> make(const std::string& serial = "1234") {
    auto link = std::make_unique<dockedConnection>(station, serial, settings());
    station->forget_written();
    return link;
  }
};

TEST_F(LinkFixture, ConstructionFlushesWithOneRelayRead) {
  station->add({"#R,1234,3;old"});
  dockedConnection link(station, "1234", settings());
  EXPECT_EQ(station->written(), std::vector<std::string>({"#@0,R,1234,2048;"}));
  EXPECT_EQ(station->reads(), 1);
  EXPECT_FALSE(station->held());
  EXPECT_EQ(link.bufferSize, 2048);
  EXPECT_EQ(link.defaultTimeout, 1000);
  EXPECT_EQ(link.con_type, connectionEnum::USB);
  EXPECT_TRUE(link.dev.same_device(UsbDeviceRef{1, 5, std::nullopt}));
}

TEST_F(LinkFixture, StationWithoutUsbDeviceRefused) {
  auto tcpStation = std::make_shared<ScriptedStationLink>(std::nullopt);
  EXPECT_THROW(dockedConnection(tcpStation, "1234", settings()), std::runtime_error);
  EXPECT_TRUE(tcpStation->written().empty());
}

TEST_F(LinkFixture, WriteNeedsRoomForTheWholeCommand) {
  struct Case {
    std::string room;
    std::size_t length;
    bool ok;
  };
  const std::vector<Case> cases = {{"#W,1234,100;", 100, true}, {"#W,1234,100;", 101, false},
                                   {"#W,9999,100;", 10, false}, {"#W,1234,x;", 10, false}};
  for (const auto& c : cases) {
    auto link = make();
    station->add({c.room});
    if (c.ok) station->add({"#W,1234;"});
    const std::string command(c.length, 'a');
    link->begin_transaction();
    if (c.ok) {
      EXPECT_NO_THROW(link->write(command, 1000));
      EXPECT_EQ(station->written(),
                std::vector<std::string>({"#@0,W,1234,?;", "#@0,W,1234," + std::to_string(c.length) + ";", command}));
    } else {
      EXPECT_THROW(link->write(command, 1000), std::runtime_error) << c.room << " " << c.length;
      EXPECT_EQ(station->written(), std::vector<std::string>({"#@0,W,1234,?;"}));
    }
    link->end_transaction();
  }
}

TEST_F(LinkFixture, GoneReplyToRoomRequestIsDisconnected) {
  auto link = make();
  station->add({"#W,?;"});
  link->begin_transaction();
  EXPECT_THROW(link->write("#1,U?;", 1000), Disconnected);
  link->end_transaction();
}

TEST_F(LinkFixture, AcknowledgementWithinSixChunks) {
  for (int others : {0, 5, 6}) {
    auto link = make();
    station->add({"#W,1234,4096;"});
    for (int i = 0; i < others; ++i) station->add({"#R,1234,0;"});
    station->add({"#W,1234;"});
    link->begin_transaction();
    if (others < 6) EXPECT_NO_THROW(link->write("#1,U?;", 1000)) << others;
    else EXPECT_THROW(link->write("#1,U?;", 1000), std::runtime_error);
    link->end_transaction();
  }
}

TEST_F(LinkFixture, ReadCollectsAcrossChunksAndPasses) {
  auto link = make();
  station->add({"#R,1234,5;abc", "de", "#R,1234,0;"});
  link->begin_transaction();
  EXPECT_EQ(link->read(1000), "abcde");
  link->end_transaction();
  EXPECT_EQ(station->written(), std::vector<std::string>({"#@0,R,1234,2048;", "#@0,R,1234,2048;"}));
  EXPECT_TRUE(pauses.empty());
}

TEST_F(LinkFixture, ThreeEmptyReportsEndTheRead) {
  auto link = make();
  station->add({"#R,1234,0;", "#R,1234,0;", "#R,1234,0;", "#R,1234,0;"});
  link->begin_transaction();
  EXPECT_EQ(link->read(1000), "");
  link->end_transaction();
  EXPECT_EQ(station->written().size(), 3u);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(500)));
}

TEST_F(LinkFixture, GoneReplyToRelayReadDropsWhatWasRead) {
  auto link = make();
  station->add({"#R,1234,2;ab", "#R,?;"});
  link->begin_transaction();
  EXPECT_THROW(link->read(1000), Disconnected);
  link->end_transaction();
  EXPECT_TRUE(log.has(LoggerClass::Level::Error, "docked Device disconnected #R,?;"));
}

TEST_F(LinkFixture, ForeignReplyEndsTheRead) {
  auto link = make();
  station->add({"#R,1234,2;ab", "#R,1234,1;c", "#7,UL,0;"});
  link->begin_transaction();
  EXPECT_EQ(link->read(1000), "abc");
  link->end_transaction();
}

TEST_F(LinkFixture, OutsideTransactionNothingIsSent) {
  auto link = make();
  EXPECT_THROW(link->write("#1,U?;", 1000), std::runtime_error);
  EXPECT_THROW(link->read(1000), std::runtime_error);
  EXPECT_TRUE(station->written().empty());
  EXPECT_TRUE(log.has(LoggerClass::Level::Error, "write without begin_transaction"));
  EXPECT_TRUE(log.has(LoggerClass::Level::Error, "read without begin_transaction"));
}

TEST_F(LinkFixture, FailedFirstReadResetsByDeviceNumberOrFails) {
  // libusb station: no device number, the read fails.
  {
    auto link = make();
    station->add({"!fail"});
    link->begin_transaction();
    EXPECT_THROW(link->read(1000), std::runtime_error);
    link->end_transaction();
    EXPECT_EQ(log.count_containing("dock read read failed"), 1);
  }
  // Windows station: reset by its number, then the pass goes on.
  auto winStation = std::make_shared<ScriptedStationLink>(UsbDeviceRef{0, 9, 9u});
  auto s = settings();
  s.reset = [this](std::uint32_t id) { resets.push_back(id); };
  dockedConnection link(winStation, "1234", s);
  winStation->add({"!fail", "#R,1234,1;x", "#R,1234,0;"});
  link.begin_transaction();
  EXPECT_EQ(link.read(1000), "x");
  link.end_transaction();
  EXPECT_EQ(resets, std::vector<std::uint32_t>({9u}));
}

TEST_F(LinkFixture, ClearQueueDrainsStationAndHoldsIt) {
  auto link = make();
  link->clear_queue();
  EXPECT_EQ(station->clears_, 1);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>({std::chrono::milliseconds(2000)}));
  EXPECT_FALSE(station->held());
  EXPECT_TRUE(station->written().empty());
}

TEST(DockedLinkOnStation, WholeExchangesThroughTheSimulatedStation) {
  auto station = std::make_shared<sim::DockStation>();
  sim::InstrumentConfig a;
  a.serial = "1111";
  sim::InstrumentConfig b;
  b.serial = "2222";
  b.type = "870";
  station->dock(0, std::make_shared<sim::Instrument>(a));
  station->dock(2, std::make_shared<sim::Instrument>(b));
  auto stationLink = std::make_shared<sim::DockStationLink>(station, UsbDeviceRef{1, 7, std::nullopt});
  DockedLinkSettings s;
  s.pause = [](std::chrono::milliseconds) {};
  test::CaptureLog log;
  s.log = &log;
  dockedConnection one(stationLink, "1111", s);
  dockedConnection two(stationLink, "2222", s);
  EXPECT_EQ(one.read_singleStr("#1,U?;"), "#1,U410;");
  EXPECT_EQ(two.read_singleStr("#1,U?;"), "#1,U870;");
  EXPECT_EQ(two.read_singleStr("#1,N?;"), "#1,N2222;");

  // Two instruments of one station at once: each exchange whole, never mixed.
  std::atomic<int> bad{0};
  auto hammer = [&](dockedConnection& link, const std::string& expected) {
    for (int i = 0; i < 20; ++i) {
      try {
        if (link.read_singleStr("#1,N?;") != expected) ++bad;
      } catch (...) {
        ++bad;
      }
    }
  };
  std::thread t1(hammer, std::ref(one), "#1,N1111;");
  std::thread t2(hammer, std::ref(two), "#1,N2222;");
  t1.join();
  t2.join();
  EXPECT_EQ(bad.load(), 0);

  station->undock(0);
  EXPECT_THROW(one.read_single("#1,N?;"), Disconnected);
}

}  // namespace
}  // namespace quillon
