// Serial link over a pseudo-terminal served by the simulator; the serial
// port monitor with an injected lister; type and subtype queries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <thread>

#include "Device/discovery/SerialMonitor.h"
#include "Device/discovery/typeGetter.h"
#include "Device/exceptions.h"
#include "Device/links/FakeConnection.h"
#include "Device/links/SerialConnection.h"
#include "Device/protocol/connectionHelper.h"
#include "sim/Instrument.h"
#include "sim/PtyLink.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"
#include "support/TestSupport.h"

using namespace quillon;

namespace {

// The serial link is shared by the type query and the helper, and each expected value is taken
// from the simulator's own config or file store, so the test compares both ends of the same
// pseudo-terminal instead of repeating the literals.
TEST(SerialLink, IdentifiesAndPollsOverAPseudoTerminal) {
  auto inst = std::make_shared<sim::Instrument>();
  sim::PtyLink pty(inst);
  auto link = std::make_shared<SerialConnection>(pty.path());
  EXPECT_EQ(link->defaultTimeout, 4000);
  EXPECT_EQ(link->bufferSize, 64);
  EXPECT_EQ(link->con_type, connectionEnum::UNDEFINED);
  EXPECT_EQ(_get_type(*link), "410");
  connectionHelper h(link);
  EXPECT_EQ(h.serial, "12345");
  EXPECT_TRUE(h.read_spectrum());
  EXPECT_EQ(h.getValues(), inst->config().values);
  EXPECT_EQ(h.getGeneralValues(), inst->config().general);
  EXPECT_EQ(h.getDeviceTime()->year, 2023);
  auto part = h._download_part(connectionHelper::construct_load_file_command("100", 2000));
  ASSERT_TRUE(part);
  // The download has to hand back the file's bytes alone, without the command's framing. substr
  // clamps at the end, so a file shorter than 2000 bytes would be compared whole.
  EXPECT_EQ(*part, inst->file_content(sim::Instrument::kWorkingFolder, "A1.RZL")->substr(0, 2000));
}

TEST(SerialLink, SplitRepliesAndBytesAfterTheEnd) {
  auto inst = std::make_shared<sim::Instrument>();
  sim::PtyLink pty(inst);
  SerialConnection link(pty.path());
  inst->misbehave({sim::Misbehaviour::Kind::Split, "#1,N", 1, 3, 40});
  EXPECT_EQ(link.read_single("#1,N?;"), "#1,N12345;");
  // Garbage behind a complete reply keeps reading until ';' closes it again.
  inst->misbehave({sim::Misbehaviour::Kind::Garbage, "#1,W", 1, 3, 5, 0, "#1,W2;xx"});
  // The scripted reply is "#1,W2;xx". Its last byte is not ';', so the read does not settle for
  // "#1,W2;" and goes on waiting until the 300 ms run out.
  EXPECT_THROW(link.read_single("#1,W?;", true, 300), TimeoutError);
  // read_single takes the lock itself, so it must give it back when it throws too. A lock left
  // held would block the next command.
  EXPECT_FALSE(link.usb_mutex.held());
  // Drops whatever the failed exchange left queued, so that the next reply is matched from its
  // first byte.
  link.clear_queue();
  EXPECT_EQ(link.read_single("#1,N?;"), "#1,N12345;");
}

TEST(SerialLink, SilenceTimesOutAndWritesNeedTheTransaction) {
  auto inst = std::make_shared<sim::Instrument>();
  sim::PtyLink pty(inst);
  SerialConnection link(pty.path());
  // The silence covers one reply only: the first read gets nothing, and the same query further
  // down is answered normally.
  inst->misbehave({sim::Misbehaviour::Kind::Silence, "#1,N", 1});
  try {
    link.read_single("#1,N?;", true, 200);
    FAIL();
  } catch (const TimeoutError& e) {
    // The time-out is passed in milliseconds and reported in seconds, so 200 becomes "0.2 s".
    EXPECT_STREQ(e.what(), "link timed out after 0.2 s");
  }
  EXPECT_EQ(link.read_single("#1,N?;"), "#1,N12345;");
  try {
    // No begin_transaction came before this call, so the bare write has to be refused with this
    // exact message.
    link.write("#1;");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "write without begin_transaction");
  }
  EXPECT_THROW(link.read(), std::runtime_error);
  link.begin_transaction();
  // Inside the transaction a read with a zero time-out is allowed, and with nothing queued it ends
  // in TimeoutError.
  EXPECT_THROW(link.read(0), TimeoutError);
  link.end_transaction();
}

TEST(SerialLink, VanishedInstrumentIsAPortFailureNotDisconnected) {
  auto inst = std::make_shared<sim::Instrument>();
  auto pty = std::make_unique<sim::PtyLink>(inst);
  SerialConnection link(pty->path());
  EXPECT_EQ(link.read_single("#1,N?;"), "#1,N12345;");
  pty->stop();
  // Disconnected is caught ahead of std::exception so that the two outcomes stay apart; a time-out
  // or a port error counts as failed. Both flags are checked because a read that simply returned
  // would leave both false.
  bool disconnected = false, failed = false;
  try {
    link.read_single("#1,N?;", true, 200);
  } catch (const Disconnected&) {
    disconnected = true;
  } catch (const std::exception&) {
    failed = true;
  }
  EXPECT_FALSE(disconnected);
  EXPECT_TRUE(failed);
  EXPECT_FALSE(link.usb_mutex.held());
}

TEST(SerialLink, MissingPortFailsConstruction) {
  // The constructor opens the port itself, so a missing device shows up here as a system error and
  // not at the first read.
  EXPECT_THROW(SerialConnection("/dev/quillon-no-such-port"), std::system_error);
}

// Builds a record from device and description and leaves the last two members empty, as for a port
// without adapter ids.
SerialPortRecord port(const std::string& dev, const std::string& desc = "n/a") { return {dev, desc, {}, {}}; }

// Plays a script of listings to the monitor and notes its callbacks in one list, "+" for an
// arrival and "-" for a departure, so that the order between the two kinds can be checked as well.
struct MonitorRig {
  std::vector<std::vector<SerialPortRecord>> scans;
  // Index of the listing the next scan gets. A scan past the script's end makes at() throw instead
  // of reading out of bounds.
  std::size_t next = 0;
  std::vector<std::string> events;
  // The callbacks capture this, so a rig must stay where it was built. The monitor is declared
  // last: the lists it uses exist before it and outlive it.
  SerialMonitor monitor{[this](const SerialPortRecord& r) { events.push_back("+" + r.device + "|" + r.description); },
                        [this](const SerialPortRecord& r) { events.push_back("-" + r.device + "|" + r.description); },
                        1.0, [this] { return scans.at(next++); }};
};

TEST(SerialMonitor, ReportsArrivalsThenDepartures) {
  MonitorRig r;
  r.scans = {{port("/dev/ttyUSB0", "a"), port("/dev/ttyACM0")},
             {port("/dev/ttyUSB0", "b"), port("/dev/ttyUSB1")},
             {port("/dev/ttyUSB1")},
             {}};
  for (int i = 0; i < 4; ++i) r.monitor.scan();
  // In the second scan ttyUSB0 only changes its description from "a" to "b", which raises no
  // event, yet its departure in the third scan carries "b": the monitor keeps the latest record.
  // That same second scan reports the arrival of ttyUSB1 before the departure of ttyACM0.
  EXPECT_EQ(r.events, (std::vector<std::string>{"+/dev/ttyUSB0|a", "+/dev/ttyACM0|n/a", "+/dev/ttyUSB1|n/a",
                                                "-/dev/ttyACM0|n/a", "-/dev/ttyUSB0|b", "-/dev/ttyUSB1|n/a"}));
}

TEST(SerialMonitor, FailingListingOrCallbackReportsOnce) {
  int calls = 0;
  std::vector<std::string> removed;
  SerialMonitor m(
      [](const SerialPortRecord&) { throw std::runtime_error("boom"); },
      [&](const SerialPortRecord& r) { removed.push_back(r.device); }, 1.0,
      [&]() -> std::vector<SerialPortRecord> {
        ++calls;
        // A failing listing must reach the caller and must not pass for an empty one.
        if (calls == 2) throw std::runtime_error("no list");
        if (calls == 1) return {port("/dev/ttyUSB0")};
        return {};
      });
  // The add callback throws here, but scan does not pass that on, and the port still counts as
  // known.
  m.scan();
  EXPECT_THROW(m.scan(), std::runtime_error);
  m.scan();
  m.scan();
  // Scan 1 learns the port, scan 2 fails, scan 3 finds it gone and reports it, and scan 4 has
  // nothing left to report.
  EXPECT_EQ(removed, (std::vector<std::string>{"/dev/ttyUSB0"}));
}

TEST(SerialMonitor, WithoutAddCallbackDeparturesAreStillReported) {
  std::vector<std::string> removed;
  int scan = 0;
  // A null add callback is allowed; the port of the first scan must still be remembered, or its
  // departure could not be noticed.
  SerialMonitor m(nullptr, [&](const SerialPortRecord& r) { removed.push_back(r.device); }, 1.0, [&] {
    return ++scan == 1 ? std::vector<SerialPortRecord>{port("/dev/ttyACM3")} : std::vector<SerialPortRecord>{};
  });
  m.scan();
  m.scan();
  m.scan();
  EXPECT_EQ(removed, (std::vector<std::string>{"/dev/ttyACM3"}));
}

TEST(SerialMonitor, ThreadScansAndStops) {
  // Written on the monitor's thread and read on the test's thread, so while the monitor runs it is
  // touched only through changes.
  struct Seen {
    int scans = 0;
    std::vector<std::string> added, removed;
    bool onTestThread = false;
  };
  const auto testThread = std::this_thread::get_id();
  // The port is there at the first scan only.
  auto monitor = [&](test::Changes& changes, Seen& seen, double interval) {
    auto note = [&](std::vector<std::string> Seen::*list) {
      // list is captured by value because it is a parameter of note and is gone by the time the
      // monitor calls back.
      return [&, list](const SerialPortRecord& r) {
        changes.update([&] {
          (seen.*list).push_back(r.device);
          seen.onTestThread = seen.onTestThread || std::this_thread::get_id() == testThread;
        });
      };
    };
    return std::make_unique<SerialMonitor>(note(&Seen::added), note(&Seen::removed), interval, [&] {
      // The count goes up before the listing is returned, so a waiter can see scan n while the
      // callbacks of that scan have yet to run.
      const int scan = changes.update([&] { return ++seen.scans; });
      return scan == 1 ? std::vector<SerialPortRecord>{port("/dev/ttyACM3")} : std::vector<SerialPortRecord>{};
    });
  };
  {
    // Short interval: the thread keeps scanning and reports both changes.
    test::Changes changes;
    // Declared before the monitor, so the monitor is destroyed first and its callbacks never meet
    // a dead Seen.
    Seen seen;
    auto m = monitor(changes, seen, 0.01);
    m->start();
    // Waits for three scans, not two: the departure is reported after the second listing returns,
    // and only the start of the third proves that the second scan's callbacks are done.
    ASSERT_TRUE(changes.wait_for([&] { return seen.scans >= 3; }));
    // The checks below read seen directly, so the thread has to be stopped first.
    m->stop();
    EXPECT_EQ(seen.added, (std::vector<std::string>{"/dev/ttyACM3"}));
    EXPECT_EQ(seen.removed, (std::vector<std::string>{"/dev/ttyACM3"}));
    EXPECT_FALSE(seen.onTestThread);
  }
  {
    // An hour between scans: stop wakes the thread from its wait at once,
    // after the one scan it made.
    test::Changes changes;
    Seen seen;
    auto m = monitor(changes, seen, 3600);
    m->start();
    // Waits for the arrival and not for the scan count, which is already 1 before the add callback
    // has run.
    ASSERT_TRUE(changes.wait_for([&] { return !seen.added.empty(); }));
    m->stop();
    EXPECT_EQ(seen.scans, 1);
    EXPECT_TRUE(seen.removed.empty());
  }
  // The result is ignored because it depends on the machine the test runs on.
  EXPECT_NO_THROW(list_serial_ports());  // the real lister runs without failing
}

// A device folder and a kernel tty folder laid out as Linux has them: the
// lister keeps the families' ports, sorted by family then by name, and leaves
// out links, other names, platform ports and placeholder ttyS entries.
TEST(SerialPorts, TheListerKeepsRealPortsInFamilyOrder) {
  namespace fs = std::filesystem;
  test::TempDir root;
  const fs::path dev = root / "dev", tty = root / "tty", devices = root / "devices";
  fs::create_directories(dev);
  fs::create_directories(tty);
  fs::create_directories(root / "bus" / "platform");
  fs::create_directories(root / "bus" / "usb-serial");
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // Each value ends in a newline, as in sysfs, so the lister has to strip it before using the
    // text.
    std::ofstream(p) << text << "\n";
  };
  // A port with its adapter's ids two folders up, as USB serial adapters show them.
  auto usb_port = [&](const std::string& name, const std::string& vid, const std::string& pid,
                      const std::string& product) {
    const fs::path adapter = devices / ("usb-" + name);
    write(adapter / "idVendor", vid);
    write(adapter / "idProduct", pid);
    write(adapter / "product", product);
    fs::create_directories(adapter / "interface" / name);
    fs::create_directories(tty / name);
    // The device link leads to adapter/interface/name, so the id files lie two folders above its
    // target.
    fs::create_directory_symlink(adapter / "interface" / name, tty / name / "device");
    fs::create_directory_symlink(root / "bus" / "usb-serial", adapter / "interface" / name / "subsystem");
  };
  for (const char* name : {"ttyUSB2", "ttyUSB10", "ttyUSB0", "ttyACM1", "ttyS4", "ttyS5", "ttyS0", "console",
                           "ttyUSBx", "ttyUSB"})
    write(dev / name, "");
  fs::create_symlink(dev / "ttyUSB0", dev / "ttyACM0");  // a link to a port is no port of its own
  usb_port("ttyUSB0", "0403", "6001", "FT232R USB UART");
  usb_port("ttyUSB2", "10c4", "ea60", "CP2102");
  // The product file holds only a newline, and the description falls back to "n/a" while the ids
  // are still reported.
  usb_port("ttyUSB10", "067b", "2303", "");
  usb_port("ttyACM1", "2341", "0043", "Arduino Uno");
  // ttyS0: a real UART; ttyS4: a platform port; ttyS5: a placeholder without a device.
  fs::create_directories(devices / "uart0");
  fs::create_directories(tty / "ttyS0");
  // This device has neither a subsystem link nor id files; the port is listed all the same, with
  // "n/a" and no ids.
  fs::create_directory_symlink(devices / "uart0", tty / "ttyS0" / "device");
  fs::create_directories(devices / "platform-uart");
  // ttyS4 does have a device, so this subsystem link to "platform" is what keeps it out of the
  // list.
  fs::create_directory_symlink(root / "bus" / "platform", devices / "platform-uart" / "subsystem");
  fs::create_directories(tty / "ttyS4");
  fs::create_directory_symlink(devices / "platform-uart", tty / "ttyS4" / "device");
  fs::create_directories(tty / "ttyS5");

  std::vector<std::string> listed;
  for (const auto& port : list_serial_ports_in(dev.string(), tty.string())) {
    std::string line = fs::path(port.device).filename().string() + " " + port.description;
    if (port.vid) line += " " + std::to_string(*port.vid) + ":" + std::to_string(*port.pid);
    listed.push_back(line);
  }
  // Ids are read as hexadecimal: "0403" gives 1027 and "ea60" gives 60000. Names sort as text,
  // which puts ttyUSB10 before ttyUSB2, and the families come as ttyS, ttyUSB, ttyACM.
  EXPECT_EQ(listed, (std::vector<std::string>{"ttyS0 n/a", "ttyUSB0 FT232R USB UART 1027:24577",
                                              "ttyUSB10 n/a 1659:8963", "ttyUSB2 CP2102 4292:60000",
                                              "ttyACM1 Arduino Uno 9025:67"}));
}

// The lister that lists again only when the device folder changed: what it
// sees after a change made in sysfs alone, or in the device folder, between
// two listings.
struct RelistCase {
  // Also becomes the test's name once the generator below has replaced its spaces.
  const char* name;
  double folderAge;    // seconds between the folder's last change and the first listing
  bool addNode;        // a new port's node added to the device folder (else: ttyS0 loses its device)
  double advance;      // seconds between the two listings
  std::vector<std::string> second;  // the ports of the second listing
};
void PrintTo(const RelistCase& c, std::ostream* os) { *os << c.name; }

class ChangedPorts : public ::testing::TestWithParam<RelistCase> {};

TEST_P(ChangedPorts, ListsAgainWhenTheFolderChangedOrOnceAMinute) {
  namespace fs = std::filesystem;
  const RelistCase& c = GetParam();
  test::TempDir root;
  const fs::path dev = root / "dev", tty = root / "tty";
  auto add_port = [&](const std::string& name) {
    // Creating the node changes the device folder's modification time, the sign of change the
    // lister goes by.
    std::ofstream(dev / name).put('\n');
    fs::create_directories(tty / name);
    fs::create_directories(root / "devices" / name);
    fs::create_directory_symlink(root / "devices" / name, tty / name / "device");
  };
  fs::create_directories(dev);
  add_port("ttyS0");
  // The clock's wall time is the folder's last change plus its age.
  struct stat st {};
  // Must come after add_port, which changes the folder; an earlier reading would make the age
  // wrong.
  ASSERT_EQ(::stat(dev.c_str(), &st), 0);
  auto clock = std::make_shared<test::FakeClock>(static_cast<double>(st.st_mtim.tv_sec) + c.folderAge, 5000.0);
  ChangedPortsLister lister(dev.string(), tty.string(), clock);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& port : lister()) out.push_back(fs::path(port.device).filename().string());
    return out;
  };
  // The first listing fills what the lister remembers; without it the second would have nothing to
  // reuse.
  ASSERT_EQ(names(), std::vector<std::string>{"ttyS0"});
  if (c.addNode) {
    add_port("ttyS1");
  } else {
    // This touches the tty folder only, so the device folder's modification time stays as it was.
    fs::remove(tty / "ttyS0" / "device");  // a placeholder from now on: no port
  }
  clock->advance(c.advance);
  // With a folder 10 s old and 30 s gone by, the remembered ttyS0 is still returned although its
  // device is gone. With a folder only 1 s old at the first listing, the lister does not rely on
  // its unchanged time and finds no port.
  EXPECT_EQ(names(), c.second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedPorts,
    ::testing::Values(
        RelistCase{"a sysfs change is not seen within the minute", 10, false, 30, {"ttyS0"}},
        RelistCase{"a sysfs change is seen a minute later", 10, false, ChangedPortsLister::kRelistEvery, {}},
        RelistCase{"a new node is seen at once", 10, true, 0, {"ttyS0", "ttyS1"}},
        RelistCase{"a folder changed just now is listed again", 1, false, 1, {}}),
    [](const auto& info) {
      std::string name = info.param.name;
      // GoogleTest accepts only letters, digits and underscores here. The cast is needed because
      // isalnum is undefined for a negative char.
      for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

struct TypeCase {
  // Not just a label: a name that begins with "sub" makes the test query the subtype instead of
  // the type.
  const char* name;
  std::vector<std::string> replies;
  std::string expected;  // "<fail>" when it gives up
  // Expected number of pauses between tries, checked for the failing cases too.
  int sleeps;
};
// Names the case in test listings instead of a byte dump.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class TypeQueries : public ::testing::TestWithParam<TypeCase> {};

TEST_P(TypeQueries, RetryRules) {
  const auto& c = GetParam();
  FakeConnection link(c.replies);
  int sleeps = 0;
  // Stands in for the real pause and counts it, so ten retries take no time.
  Sleeper s = [&](std::chrono::milliseconds) { ++sleeps; };
  // rfind with position 0 can match only at the start, so this is a prefix test.
  bool subtype = std::string(c.name).rfind("sub", 0) == 0;
  if (c.expected == "<fail>") {
    EXPECT_THROW(subtype ? _get_subtype(link, s) : _get_type(link, s), std::runtime_error);
  } else {
    EXPECT_EQ(subtype ? _get_subtype(link, s) : _get_type(link, s), c.expected);
  }
  EXPECT_EQ(sleeps, c.sleeps);
}

std::vector<std::string> times(int n, const std::string& s) { return std::vector<std::string>(static_cast<std::size_t>(n), s); }
// Takes the list by value, so the caller's list is untouched and calls can be nested, as in
// then(times(5, ...), ...).
std::vector<std::string> then(std::vector<std::string> a, const std::string& b) {
  a.push_back(b);
  return a;
}

// A "?" answer costs one pause and a new try, and the tenth ends the query. Only a bare "?" counts
// as unknown: "4?5" is taken as it is, and so is an empty value. A reply for another item also
// costs a pause, one from another group does not, and a link with no replies fails without any
// pause.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypeQueries,
    ::testing::Values(TypeCase{"type_at_once", {"#1,U415;"}, "415", 0},
                      TypeCase{"type_unknown_ten_times", times(10, "#1,U?;"), "<fail>", 10},
                      TypeCase{"type_after_five", then(times(5, "#1,U?;"), "#1,U870;"), "870", 5},
                      TypeCase{"type_empty", {"#1,U;"}, "", 0},
                      TypeCase{"type_with_question_inside", {"#1,U4?5;"}, "4?5", 0},
                      TypeCase{"type_other_item", {"#1,N1;", "#1,U520;"}, "520", 1},
                      TypeCase{"type_other_group", {"#2,U1;", "#1,U630;"}, "630", 0},
                      TypeCase{"type_all_fail", {}, "<fail>", 0},
                      TypeCase{"subtype", {"#7,US,10;"}, "10", 0},
                      TypeCase{"subtype_empty", {"#7,US;"}, "", 0},
                      TypeCase{"subtype_other_item", {"#7,UN,x;", "#7,US,3;"}, "3", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
