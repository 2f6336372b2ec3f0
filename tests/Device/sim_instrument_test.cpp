// The simulator as later tests use it: the in-process link under the
// protocol object, scripted misbehaviour, and the quillon-sim program.
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>

#include "Device/discovery/TCPMonitor.h"
#include "Device/discovery/typeGetter.h"
#include "Device/exceptions.h"
#include "Device/links/SerialConnection.h"
#include "Device/protocol/connectionHelper.h"
#include "sim/InProcessLink.h"
#include "sim/Instrument.h"
#include "support/TestSupport.h"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

// The simulator program (the test support sets QUILLON_SIM).
std::string sim_program() {
  const char* env = std::getenv("QUILLON_SIM");
  // getenv gives null for an unset variable, and a string must not be built from null. The empty
  // result makes the program tests skip.
  return env ? env : "";
}

// The test keeps a handle on both ends: it talks through the link and looks at or changes the
// instrument directly. The link is made from the instrument, so inst has to be declared first.
struct Sim {
  explicit Sim(sim::InstrumentConfig cfg = {}) : inst(std::make_shared<sim::Instrument>(cfg)), link(std::make_shared<sim::InProcessLink>(inst)) {}
  std::shared_ptr<sim::Instrument> inst;
  std::shared_ptr<sim::InProcessLink> link;
};

TEST(SimInstrument, AnswersEveryStatusQuery) {
  sim::InstrumentConfig cfg;
  cfg.serial = "S-1";
  // Starts out measuring, so status "1" turning into "0" below proves that the stop command worked
  // and was not just the initial state.
  cfg.measuring = true;
  Sim s(cfg);
  connectionHelper h(s.link);
  // Nothing is called in between: the constructor itself has asked for the serial number.
  EXPECT_EQ(h.serial, "S-1");
  EXPECT_EQ(h.getDeviceName(), "Sim");
  EXPECT_EQ(h.getFirmware(), "1.00");
  EXPECT_EQ(h.getBattery(), 85);
  EXPECT_EQ(h.getMemorySize(), 4096);
  EXPECT_EQ(h.getFreeMemory(), 2048);
  EXPECT_EQ(h.getIntegrationPeriod(), "1s");
  EXPECT_EQ(h.getSpectrumType(), "3");
  EXPECT_EQ(h.get_status(), "1");
  EXPECT_TRUE(h.set_measurement_active(false));
  EXPECT_EQ(h.get_status(), "0");
  // Asks the simulator itself, so a reply that only claims the change would not pass.
  EXPECT_FALSE(s.inst->measuring());
  EXPECT_EQ(h.getWorkingDisk(), (std::pair<std::string, std::string>{"0", "5"}));
  EXPECT_EQ(h.getSetupDisk(), (std::pair<std::string, std::string>{"0", "7"}));
  EXPECT_EQ(h.getDeviceTime(), (InstrumentTime{2023, 12, 24, 13, 5, 9}));
  EXPECT_EQ(_get_type(*s.link), "410");
  EXPECT_EQ(_get_subtype(*s.link), "1");
}

TEST(SimInstrument, SetupRoundTrip) {
  Sim s;
  connectionHelper h(s.link);
  auto file = h.downloadSetup();
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, s.inst->setup_file());
  EXPECT_EQ(file->substr(34, 8), "SETTINGS");
  // The number lies low byte first: 154 and 1 give 154 + 256 * 1 = 410. Without the cast to
  // unsigned char, 154 could be read as -102 where char is signed.
  EXPECT_EQ(static_cast<unsigned char>((*file)[64]) + 256 * static_cast<unsigned char>((*file)[65]), 410);
  std::string changed = *file;
  changed[100] = 'Z';
  h.writeSetup(changed);
  // The first 32 bytes of the file are not sent, so the upload is compared from offset 32 on. The
  // changed byte 100 lies behind them and arrives as byte 68 of the upload.
  EXPECT_EQ(s.inst->uploaded_setup(), changed.substr(32));
  h.applySetup("SETTINGS");
  EXPECT_EQ(s.inst->applied_setup(), "SETTINGS");
  // Offsets here count without those 32 bytes, so 100 means byte 132 of the file. The reply
  // carries 9 characters ahead of the data, which substr(9) takes off.
  EXPECT_EQ(h.loadSetup(100, 10)->substr(9), changed.substr(132, 10));
}

TEST(SimInstrument, FoldersFilesAndRecording) {
  Sim s;
  connectionHelper h(s.link);
  auto root = h.readFolderData(5, 0, 8192);
  ASSERT_TRUE(root);
  // Four entries and the end marker.
  EXPECT_EQ(root->size(), 5u * 32u);
  // Each entry is 32 bytes and starts with the name padded to 8 characters, followed by a
  // 3-character extension without a dot.
  EXPECT_EQ(root->substr(0, 11), "A1      RZL");
  // Offset 128 is 4 * 32, the start of the fifth record.
  EXPECT_EQ(root->substr(128), std::string(32, '\0'));
  // Reading from 160, the very end of the listing, gives an empty string and not an empty
  // optional; nullopt would not compare equal to "".
  EXPECT_EQ(h.readFolderData(5, 160, 8192), "");
  auto sub = h.readFolderData(40, 0, 8192);
  ASSERT_TRUE(sub);
  // Offset 64 is the third record of folder 40, the one the tree below calls DIR1.
  EXPECT_EQ(sub->substr(64, 11), "C3      RZL");
  // Parts of a file read back to the whole.
  std::string whole;
  // Five requests, at 0, 16384, 32768, 49152 and 65536. They cover up to 81920 bytes, and the last
  // part may come back shorter than asked.
  for (long long off = 0; off < 70000; off += 16384) {
    auto part = h._download_part(connectionHelper::construct_load_file_command("101", 16384, off));
    ASSERT_TRUE(part);
    whole += *part;
  }
  EXPECT_EQ(whole, *s.inst->file_content(5, "B2.WAV"));
  auto rec = h.read_current_file_data();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "REC");
  EXPECT_EQ(rec->size, "1024");
  // Reads the size again from the directory entry. After growing by 500 it gives 1024 + 500 =
  // 1524, while rec->size remains the text from the first reading.
  EXPECT_EQ(h.read_fat_size(rec->entryOffset), 1024);
  s.inst->grow_recording(500);
  EXPECT_EQ(h.read_fat_size(rec->entryOffset), 1524);
  // Replies that arrive in pieces (a slow link) are read whole.
  s.inst->misbehave({sim::Misbehaviour::Kind::Split, "#D,", 2, 1, 5});
  EXPECT_EQ(h.read_fat_size(rec->entryOffset), 1524);
  s.inst->behave();
  EXPECT_EQ(h.read_current_RZLName(), "REC.RZL");
  EXPECT_FALSE(h.read_current_WavName());
  EXPECT_EQ(h.changeWorkingFolder(40), true);
  EXPECT_EQ(h.changeWorkingFolder(999), false);
  // Erasing comes last because it empties the disk that the checks above read from.
  EXPECT_EQ(h.eraseDisk(), true);
  EXPECT_FALSE(s.inst->file_content(40, "C3.RZL"));
}

// A folder tree that knows the simulator's disk layout.
class SimTree : public FolderTreeAccess {
 public:
  explicit SimTree(sim::Instrument& i) : inst(i) {}
  bool isFileAvailable(const std::string&, const std::string& path) override {
    // Throws until refresh has run, so a deletion only succeeds if the helper answers a missing
    // tree by loading it and asking again.
    if (!loaded) throw std::runtime_error("no tree");
    return path == "/A1.RZL" || path == "/DIR1/C3.RZL";
  }
  void refresh(int folder, DeviceFileInterface& files) override {
    EXPECT_EQ(folder, 5);
    // Reads through the interface passed in, which shows that the folder can be listed in the
    // middle of a deletion. 5 is the simulator's working folder.
    EXPECT_TRUE(files.readFolderData(folder, 0, 8192));
    loaded = true;
  }
  std::optional<long long> fileFolderAddress(const std::string&, const std::string& path) override {
    // Only paths below /DIR1/ have a folder of their own, number 40. For the others nullopt means
    // that there is no folder to change to.
    if (path.rfind("/DIR1/", 0) == 0) return 40;
    return std::nullopt;
  }
  void forget(const std::string&, const DeviceFileInterface&) override {}
  sim::Instrument& inst;
  bool loaded = false;
};

TEST(SimInstrument, DeletionGoesBackToTheWorkingFolder) {
  Sim s;
  connectionHelper h(s.link);
  h.setFolderTree(std::make_shared<SimTree>(*s.inst));
  EXPECT_EQ(h.deleteFile("/DIR1/C3.RZL"), true);
  EXPECT_FALSE(s.inst->file_content(40, "C3.RZL"));
  // The first deletion had to change to folder 40. Seeing "5" again proves the way back, which the
  // next deletion in the root depends on.
  EXPECT_EQ(h.getWorkingDisk()->second, "5");
  EXPECT_EQ(h.deleteFile("/A1.RZL"), true);
  EXPECT_EQ(h.deleteFile("/B2.WAV"), std::nullopt);  // not in the tree: nothing sent
  EXPECT_TRUE(s.inst->file_content(5, "B2.WAV"));
}

struct MisCase {
  const char* name;
  sim::Misbehaviour rule;
  std::string outcome;  // reply, "<timeout>", "<disc>", "<fail>"
};
// Names the case in test listings instead of a byte dump.
void PrintTo(const MisCase& c, std::ostream* os) { *os << c.name; }

class SimMisbehaviour : public ::testing::TestWithParam<MisCase> {};

// Sends one query under each rule and turns whatever happens into text, so replies and failures
// fit the same column of the table. An exception of a type not caught here fails the test.
TEST_P(SimMisbehaviour, ShowsOnTheLink) {
  const auto& c = GetParam();
  Sim s;
  s.inst->misbehave(c.rule);
  std::string got;
  try {
    // Returns what a single read delivers, so a split or broken reply shows up as its first piece
    // instead of being put together.
    got = s.link->read_singleStr("#1,N?;");
  } catch (const TimeoutError&) {
    got = "<timeout>";
  } catch (const Disconnected&) {
    // The general ChainedError handler stays last: handlers are tried in order, and it would also
    // take any type derived from it.
    got = "<disc>";
  } catch (const ChainedError&) {
    got = "<fail>";
  }
  EXPECT_EQ(got, c.outcome);
}

using K = sim::Misbehaviour::Kind;
// The full reply "#1,N12345;" has 10 characters. "none" sets a rule for "#9", which this query
// does not begin with, so the reply comes through whole. A piece size of 4 leaves "#1,N", and the
// drop in mid-reply leaves the first 5 characters, "#1,N1".
INSTANTIATE_TEST_SUITE_P(Kinds, SimMisbehaviour,
                         ::testing::Values(MisCase{"none", {.kind = K::Split, .prefix = "#9"}, "#1,N12345;"},
                                           MisCase{"silence", {.kind = K::Silence}, "<timeout>"},
                                           MisCase{"split", {.kind = K::Split, .times = 1, .pieceSize = 4}, "#1,N"},
                                           MisCase{"wrong_group", {.kind = K::WrongGroup}, "<fail>"},
                                           MisCase{"garbage", {.kind = K::Garbage}, "<fail>"},
                                           MisCase{"drop", {.kind = K::Drop}, "<disc>"},
                                           MisCase{"drop_mid_reply", {.kind = K::DropMidReply}, "#1,N1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimInstrument, FramesUploadsAndNoise) {
  sim::Instrument inst;
  // "xx" is noise before the first command and is thrown away. In "#9,2,4,ab;c" the 4 is the
  // length of the data, so the semicolon inside "ab;c" does not end the command. "#7,U" has no end
  // yet and must stay in the stream for the next call.
  std::string stream = std::string("xx#1,N?;#9,2,4,ab;c#1;") + "#7,U";
  auto cmds = inst.frame(stream);
  EXPECT_EQ(cmds, (std::vector<std::string>{"#1,N?;", "#9,2,4,ab;c", "#1;"}));
  EXPECT_EQ(stream, "#7,U");
  EXPECT_EQ(inst.handle("#Q,zz;"), "#Q,?;");
  // The rule holds for two commands: each plan call uses one up, and the third is answered
  // normally.
  inst.misbehave({K::Silence, "#1,W", 2});
  EXPECT_TRUE(inst.plan("#1,W?;").silent);
  EXPECT_TRUE(inst.plan("#1,W?;").silent);
  EXPECT_FALSE(inst.plan("#1,W?;").silent);
}

TEST(SimProgram, DialsTheGatewayPort) {
  const std::string program = sim_program();
  if (program.empty()) GTEST_SKIP() << "quillon-sim not found";
  const char* exe = program.c_str();
  int port = test::free_tcp_port();
  std::mutex m;
  std::condition_variable cv;
  std::string type, serial;
  TcpServerSettings settings;
  settings.port = [port] { return port; };
  settings.bindAddress = "127.0.0.1";
  settings.pass = 20ms;
  settings.link.drainPause = 20ms;
  TCPMonitor server(
      [&](std::shared_ptr<TCPConnection> link) {
        std::string t = _get_type(*link);
        connectionHelper h(link);
        // The queries run before the lock is taken, so the waiting test is not held up by the
        // link. Both values are set under one lock: whoever sees the serial sees the type as well.
        std::lock_guard lock(m);
        type = t;
        serial = h.serial.value_or("");
        cv.notify_all();
      },
      settings);
  server.restart();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    execl(exe, exe, "--type", "875", "--serial", "P-9", "--port", std::to_string(port).c_str(), nullptr);
    // execl returns only on failure. _exit then ends the child at once, without running the test
    // program's exit handlers or the remaining tests a second time.
    _exit(127);
  }
  {
    std::unique_lock lock(m);
    // The condition is checked before waiting, so a notification that came earlier is not lost.
    // After 20 seconds the test goes on and fails on the empty strings instead of hanging.
    cv.wait_for(lock, 20s, [&] { return !serial.empty(); });
  }
  EXPECT_EQ(type, "875");
  EXPECT_EQ(serial, "P-9");
  server.stop();  // the program sees the close and ends
  int status = 0;
  test::eventually([&] { return waitpid(pid, &status, WNOHANG) != 0; });
  // If the wait above has already collected the child, this call returns -1 and the status stays
  // as it was. Only 0, a child still running, leads to the signal and a blocking wait.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(SimProgram, ServesAPseudoTerminal) {
  const std::string program = sim_program();
  if (program.empty()) GTEST_SKIP() << "quillon-sim not found";
  const char* exe = program.c_str();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    execl(exe, exe, "--pty", "--serial", "T-1", nullptr);
    _exit(127);
  }
  ::close(out[1]);
  // The parent gives up its own write end before reading. Otherwise a program that ends without
  // printing a path would never produce end of file, and the loop would block for good.
  std::string path;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') path += c;
  ::close(out[0]);
  ASSERT_FALSE(path.empty());
  {
    // The inner scope closes the link before the program is told to stop.
    auto link = std::make_shared<SerialConnection>(path);
    connectionHelper h(link);
    EXPECT_EQ(h.serial, "T-1");
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // A process killed by an unhandled SIGTERM does not count as exited. This and code 0 mean that
  // the program takes the signal and ends by itself.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
