// File transfers from the simulator over the gateway's TCP link: by path,
// with priorities, the odd-offset rule, failures, and the recorded file.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "files/DownloadStepCalculator.h"
#include "files/Downloader.h"
#include "files/FilesTestSupport.h"
#include "files/FolderParser.h"
#include "support/CaptureLog.h"

namespace quillon {
namespace {

using sim::Instrument;

// Runs real transfers from a simulated instrument over TCP and compares the bytes that arrive with
// the simulator's own copy. The fixture connects the link, builds a Downloader with a fixed part
// size, and walks the folders once, because transfers by path look the file up in the tree cached
// for the serial. A test that adds files afterwards must walk again before it asks for them.
// Transfers run either on the calling thread or in the background, where wait_all must return
// before the results are read. The simulator's command list then shows which parts were asked for.
struct Rig {
  explicit Rig(const std::string& serial, int step = 4096, bool wordAligned = false, ProtocolOptions options = {})
      : link(config(serial, wordAligned), std::move(options)) {
    DownloaderSettings s;
    s.dsc = std::make_shared<DownloadStep>(step);
    // Waits return at once, so the tests do not sleep. A wait of 1000 ms is taken as one polling
    // cycle and runs the hook, if a test has set one; calling an empty std::function would throw.
    s.sleeper = [this](std::chrono::milliseconds d) {
      if (d == std::chrono::milliseconds(1000) && onCycle) onCycle();
    };
    // The downloader gets plain pointers to the threads and the log, so both must outlive it.
    s.threads = &threads;
    s.log = &log;
    s.gate = gate;
    downloader = std::make_unique<Downloader>(s);
    // Fills the cached tree for this serial. Without it a lookup by path ends in NoFolderTree.
    FolderParser(Instrument::kWorkingFolder, *link.helper, "", {}, &log).parseFolder();
  }
  static sim::InstrumentConfig config(const std::string& serial, bool wordAligned) {
    sim::InstrumentConfig cfg;
    cfg.serial = serial;
    cfg.wordAlignedReads = wordAligned;
    return cfg;
  }
  std::string serial() const { return *link.helper->serial; }
  std::string content(const std::string& name, int folder = Instrument::kWorkingFolder) {
    // The result is dereferenced unchecked, so the file must exist in that folder.
    return *link.sim().file_content(folder, name);
  }
  // The file-part commands the instrument received for `cluster`.
  std::vector<std::string> part_commands(long long cluster) {
    std::vector<std::string> out;
    // The comma after the cluster belongs to the prefix: without it, cluster 5 would also collect
    // the commands for cluster 50.
    for (const auto& c : link.sim().commands())
      if (c.rfind("#D,r,0," + std::to_string(cluster) + ",", 0) == 0) out.push_back(c);
    return out;
  }

  // A gate that LOW transfers wait on until it opens.
  struct Gate : DownloadGate {
    void wait_if_disabled(const std::string&) override {
      std::unique_lock lock(m);
      // Counted before the wait and announced at once, so a test can tell that a transfer has
      // reached the gate while it is still held there. Calls that pass an open gate count too.
      ++waits;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }
    void set_open(bool v) {
      std::lock_guard lock(m);
      open = v;
      cv.notify_all();
    }
    bool wait_for_waits(int n) {
      // Gives up after 30 seconds and returns false, so a transfer that does not reach the gate
      // fails the test instead of hanging it.
      std::unique_lock lock(m);
      return cv.wait_for(lock, std::chrono::seconds(30), [&] { return waits >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    // Open from the start, so LOW transfers pass freely unless a test closes the gate.
    bool open = true;
    int waits = 0;
  };

  test::SimOverTcp link;
  test::CaptureLog log;
  ForegroundThreads threads;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::function<void()> onCycle;
  // Declared last and therefore destroyed first, while the log, threads and link it works with
  // still exist.
  std::unique_ptr<Downloader> downloader;
};

TEST(Downloader, FilesArriveByteExactInParts) {
  Rig rig("DL1", 4096);
  struct Case {
    std::string path, name;
    int folder;
    long long offset;
  };
  const std::vector<Case> cases = {
      {"/B2.WAV", "B2.WAV", Instrument::kWorkingFolder, 0},
      {"/DIR1/C3.RZL", "C3.RZL", Instrument::kSubFolder, 0},
      {"/B2.WAV", "B2.WAV", Instrument::kWorkingFolder, 65536},  // resumed
  };
  for (const auto& c : cases) {
    // The same bytes are gathered twice, once from the parts and once from the finished callback,
    // and both must equal the file from the offset on.
    std::string viaSteps, viaFinish;
    TransferOptions o;
    o.offset = c.offset;
    o.stepCallback = [&](const std::string& part) { viaSteps += part; };
    o.finishedCallback = [&](const std::string& whole) { viaFinish = whole; };
    rig.downloader->downloadByPath(c.path, rig.serial(), *rig.link.helper, o);
    const auto expected = rig.content(c.name, c.folder).substr(static_cast<std::size_t>(c.offset));
    EXPECT_TRUE(test::same_bytes(viaSteps, expected)) << c.path;
    EXPECT_TRUE(test::same_bytes(viaFinish, expected)) << c.path;
  }
  // The last part of B2.WAV (70000 bytes) asks only for what is left.
  auto b2 = FolderParser::findFile(rig.serial(), "/B2.WAV");
  // Seventeen full parts cover 17 * 4096 = 69632 bytes, which leaves 70000 - 69632 = 368. The
  // resumed transfer starts at 65536, a part edge, and so ends with the same command.
  EXPECT_EQ(rig.part_commands(b2->address_).back(), "#D,r,0," + std::to_string(b2->address_) + ",69632,368;");
}

TEST(Downloader, NothingIsReadAtOrPastTheEnd) {
  Rig rig("DL2");
  rig.link.sim().add_file(Instrument::kWorkingFolder, "EMPTY.TXT", "");
  // The file was added after the fixture's walk, so the tree must be read again. It is then listed
  // as "/EMPTY", since an entry of size 0 loses its type.
  FolderParser(Instrument::kWorkingFolder, *rig.link.helper).parseFolder();
  for (const auto& [path, offset] : std::vector<std::pair<std::string, long long>>{
           {"/A1.RZL", 3000}, {"/A1.RZL", 5000}, {"/EMPTY", 0}}) {
    bool finished = false;
    TransferOptions o;
    o.offset = offset;
    // The flag is set only if the callback runs and gets an empty string, so a missing call fails
    // as well.
    o.finishedCallback = [&](const std::string& whole) { finished = whole.empty(); };
    o.prio = Priority::MEDIUM;
    rig.downloader->downloadByPath(path, rig.serial(), *rig.link.helper, o);
    EXPECT_TRUE(finished) << path;
  }
  auto a1 = FolderParser::findFile(rig.serial(), "/A1.RZL");
  EXPECT_TRUE(rig.part_commands(a1->address_).empty());
  // A transfer that reads nothing still takes part in the turn-taking and must leave no holder
  // behind.
  EXPECT_EQ(rig.downloader->prioController(rig.serial()).current(), nullptr);  // the turn came back
}

TEST(Downloader, MissingFilesAndFoldersAreClearErrors) {
  Rig rig("DL3");
  bool called = false;
  TransferOptions o;
  o.finishedCallback = [&](const std::string&) { called = true; };
  o.failedCallback = [&](const std::string&) { called = true; };
  // A missing file in a known folder gives false here but an exception from downloadByPath. A
  // missing folder throws from both.
  EXPECT_FALSE(rig.downloader->startDownloadByPath("/NOPE.RZL", rig.serial(), rig.link.helper, o));
  try {
    rig.downloader->downloadByPath("/NOPE.RZL", rig.serial(), *rig.link.helper, o);
    ADD_FAILURE() << "no error";
  } catch (const FileNotFound& e) {
    EXPECT_STREQ(e.what(), "File /NOPE.RZL not found on device DL3");
  }
  EXPECT_THROW(rig.downloader->downloadByPath("/NODIR/A1.RZL", rig.serial(), *rig.link.helper, o), FileNotFound);
  EXPECT_THROW(rig.downloader->startDownloadByPath("/NODIR/A1.RZL", rig.serial(), rig.link.helper, o), FileNotFound);
  EXPECT_THROW(rig.downloader->downloadByPath("A1.RZL", rig.serial(), *rig.link.helper, o), std::invalid_argument);
  EXPECT_THROW(rig.downloader->downloadByPath("/A1.RZL", "NO-TREE", *rig.link.helper, o), NoFolderTree);
  // Errors found before the transfer begins reach the caller by return value or exception, not
  // through the callbacks.
  EXPECT_FALSE(called);
  EXPECT_EQ(rig.threads.running(), 0u);
}

// A part that starts at an odd position is asked from the byte before it, so
// the instrument never sees an odd offset, whichever way it answers one.
TEST(Downloader, OddPositionsFollowOneRule) {
  for (bool wordAligned : {false, true}) {
    // Trees are cached by serial, so each variant gets a serial of its own.
    Rig rig(wordAligned ? "DL4W" : "DL4", 1000, wordAligned);
    std::string got;
    TransferOptions o;
    // The first byte wanted is at 1001, so the first command must name offset 1000 and the extra
    // byte must not reach the callback.
    o.offset = 1001;
    o.collect = false;
    o.stepCallback = [&](const std::string& part) { got += part; };
    rig.downloader->downloadByPath("/A1.RZL", rig.serial(), *rig.link.helper, o);
    EXPECT_TRUE(test::same_bytes(got, rig.content("A1.RZL").substr(1001))) << wordAligned;
    auto a1 = FolderParser::findFile(rig.serial(), "/A1.RZL");
    for (const auto& c : rig.part_commands(a1->address_)) {
      // Without the closing semicolon, field 4 is the offset and field 5 the length.
      const auto f = split_fields(c.substr(0, c.size() - 1));
      EXPECT_EQ(std::stoll(f[4]) % 2, 0) << c;
    }
  }
}

TEST(Downloader, HighOvertakesLowAtThePartEdgeAndLowResumes) {
  Rig rig("DL5", 4096);
  // Twenty parts of 4096 bytes leave LOW plenty to do after the third part, when HIGH comes in.
  rig.link.sim().add_file(Instrument::kWorkingFolder, "BIG.RZL", Instrument::file_content_for("BIG.RZL", 20 * 4096));
  FolderParser(Instrument::kWorkingFolder, *rig.link.helper).parseFolder();
  auto& controller = rig.downloader->prioController(rig.serial());
  std::mutex m;
  std::vector<std::string> order;  // "L" or "H" per part, in arrival order
  std::string low, high;
  std::atomic<bool> highDone{false};
  TransferOptions lowOptions;
  lowOptions.prio = Priority::LOW;
  lowOptions.collect = false;
  lowOptions.stepCallback = [&](const std::string& part) {
    low += part;
    // Both transfers append to the order list from their own threads, so the mutex guards it. The
    // two byte strings need no lock, as each has a single writer.
    std::lock_guard lock(m);
    order.push_back("L");
    if (order.size() == 3) {
      // The priority is left at its default, which is HIGH. These options go out of scope before
      // the transfer ends, but the callbacks refer to the test's own variables, which live until
      // after wait_all.
      TransferOptions h;
      h.collect = false;
      h.stepCallback = [&](const std::string& p) {
        high += p;
        std::lock_guard l2(m);
        order.push_back("H");
      };
      h.finishedCallback = [&](const std::string&) { highDone = true; };
      EXPECT_TRUE(rig.downloader->startDownloadByPath("/B2.WAV", rig.serial(), rig.link.helper, h));
      // The HIGH transfer has registered before this part's edge.
      while (controller.high_active() == 0 && !highDone) std::this_thread::yield();
    }
  };
  rig.downloader->downloadByPath("/BIG.RZL", rig.serial(), *rig.link.helper, lowOptions);
  // The HIGH transfer writes to local variables from another thread, so it must have ended before
  // they are read.
  rig.threads.wait_all();
  EXPECT_TRUE(highDone);
  EXPECT_TRUE(test::same_bytes(low, rig.content("BIG.RZL")));
  EXPECT_TRUE(test::same_bytes(high, rig.content("B2.WAV")));
  // Three LOW parts, then every HIGH part (70000 / 4096 -> 18), then the rest of LOW.
  std::string seq;
  for (const auto& s : order) seq += s;
  EXPECT_EQ(seq, std::string(3, 'L') + std::string(18, 'H') + std::string(17, 'L'));
}

TEST(Downloader, LowTransfersWaitAtTheGateAndKeepTheirTurn) {
  Rig rig("DL6", 1000);
  rig.gate->set_open(false);
  std::string got;
  std::thread t([&] {
    TransferOptions o;
    o.prio = Priority::LOW;
    o.finishedCallback = [&](const std::string& whole) { got = whole; };
    rig.downloader->downloadByPath("/A1.RZL", rig.serial(), *rig.link.helper, o);
  });
  // Once the wait is counted, the LOW transfer is known to be at the gate; without this, finding
  // no part commands could just mean that its thread had not started.
  ASSERT_TRUE(rig.gate->wait_for_waits(1));
  auto a1 = FolderParser::findFile(rig.serial(), "/A1.RZL");
  EXPECT_TRUE(rig.part_commands(a1->address_).empty());
  // A MEDIUM transfer passes it meanwhile.
  std::string medium;
  TransferOptions m;
  m.prio = Priority::MEDIUM;
  m.finishedCallback = [&](const std::string& whole) { medium = whole; };
  // The gate is still closed, and this call runs on the test's own thread, so it would hang if the
  // waiting LOW transfer blocked MEDIUM.
  rig.downloader->downloadByPath("/DIR1/C3.RZL", rig.serial(), *rig.link.helper, m);
  EXPECT_TRUE(test::same_bytes(medium, rig.content("C3.RZL", Instrument::kSubFolder)));
  rig.gate->set_open(true);
  // The other thread writes the result, so it is joined before the comparison.
  t.join();
  EXPECT_TRUE(test::same_bytes(got, rig.content("A1.RZL")));
}

TEST(Downloader, ADroppedLinkEndsTheClientsStreamAndNoThreadStays) {
  Rig rig("DL7", 4096);
  // The address is needed to aim the fault at one part: offset 12288 is 3 * 4096, the start of the
  // fourth.
  auto b2 = FolderParser::findFile(rig.serial(), "/B2.WAV");
  // The fourth part's reply is cut off and the link closed.
  rig.link.sim().misbehave({sim::Misbehaviour::Kind::DropMidReply,
                            "#D,r,0," + std::to_string(b2->address_) + ",12288,", 1});
  std::mutex m;
  std::string failure, streamed;
  bool finished = false;
  TransferOptions o;
  o.collect = false;
  o.stepCallback = [&](const std::string& part) { streamed += part; };
  o.finishedCallback = [&](const std::string&) { finished = true; };
  o.failedCallback = [&](const std::string& error) {
    std::lock_guard lock(m);
    // An empty error text becomes "?", so a non-empty string proves that the callback ran.
    failure = error.empty() ? "?" : error;
  };
  // Starting succeeds, because the link breaks later; the failure then arrives through the
  // callback.
  ASSERT_TRUE(rig.downloader->startDownloadByPath("/B2.WAV", rig.serial(), rig.link.helper, o));
  rig.threads.wait_all();
  EXPECT_EQ(rig.threads.running(), 0u);
  EXPECT_FALSE(failure.empty());
  EXPECT_FALSE(finished);
  // What arrived is the file's beginning, never a wrong byte.
  EXPECT_GE(streamed.size(), 12288u);
  EXPECT_LT(streamed.size(), 70000u);
  EXPECT_TRUE(streamed == rig.content("B2.WAV").substr(0, streamed.size()));
  // A failed transfer must sign off as well, or LOW transfers would go on yielding to it.
  EXPECT_EQ(rig.downloader->prioController(rig.serial()).high_active(), 0);
}

// A link that falls silent ends the transfer at its first time-out, and
// the failure says so: whether nothing of the part came or only its start.
TEST(Downloader, AStalledLinkFailsWithItsTimeOutAtOnce) {
  struct Case {
    const char* what;
    sim::Misbehaviour::Kind kind;
    std::string failure;
    std::size_t streamed;
  };
  // The position in the message is where the bytes stopped: two parts of 4096 make 8192, and the
  // 2000 bytes of the cut part bring it to 10192.
  const std::vector<Case> cases = {
      {"silent part", sim::Misbehaviour::Kind::Silence, "Reading a part of B2.WAV failed at 8192: link timed out after 0.3 s",
       8192},
      // The first piece (header and 2000 bytes) comes, the rest a second later.
      {"part cut short", sim::Misbehaviour::Kind::Split,
       "Reading a part of B2.WAV stopped at 10192: link timed out after 0.3 s", 10192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProtocolOptions options;
    // Shorter than the 1000 ms gap set below, so the second piece comes too late for the time-out.
    options.partReadTimeout = std::chrono::milliseconds(300);
    Rig rig(std::string("DL6") + c.what[0], 4096, false, options);
    auto b2 = FolderParser::findFile(rig.serial(), "/B2.WAV");
    const std::string third = "#D,r,0," + std::to_string(b2->address_) + ",8192,";
    sim::Misbehaviour bad;
    bad.kind = c.kind;
    bad.prefix = third;
    bad.times = 1;
    // The reply starts with the command's own text and the length, so both are added to the 2000
    // data bytes that should come in the first piece.
    bad.pieceSize = third.size() + std::string("4096;").size() + 2000;
    bad.gapMs = 1000;
    rig.link.sim().misbehave(bad);
    std::string streamed;
    TransferOptions o;
    o.collect = false;
    o.stepCallback = [&](const std::string& part) { streamed += part; };
    try {
      rig.downloader->downloadByPath("/B2.WAV", rig.serial(), *rig.link.helper, o);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.failure);
    }
    // What came is handed on, and the part is not asked again.
    EXPECT_TRUE(test::same_bytes(streamed, rig.content("B2.WAV").substr(0, c.streamed)));
    std::size_t asked = 0;
    for (const auto& command : rig.part_commands(b2->address_)) asked += command.rfind(third, 0) == 0 ? 1 : 0;
    // One command for the third part shows that it was not retried, and three in all that the
    // transfer stopped there.
    EXPECT_EQ(asked, 1u);
    EXPECT_EQ(rig.part_commands(b2->address_).size(), 3u);
  }
}

TEST(Downloader, AFailedPartGivesTheTurnBack) {
  Rig rig("DL8", 1000);
  auto a1 = FolderParser::findFile(rig.serial(), "/A1.RZL");
  // The first part command for this file gets a reply that names other fields than it asked for.
  // The fault applies once, so the later transfer is answered normally.
  rig.link.sim().misbehave({sim::Misbehaviour::Kind::Garbage, "#D,r,0," + std::to_string(a1->address_) + ",", 1, 3, 5,
                            2000, "#D,r,0,1,0,0;"});
  bool finished = false;
  TransferOptions o;
  o.prio = Priority::LOW;
  o.finishedCallback = [&](const std::string&) { finished = true; };
  EXPECT_THROW(rig.downloader->downloadByPath("/A1.RZL", rig.serial(), *rig.link.helper, o), std::runtime_error);
  EXPECT_FALSE(finished);
  // The next LOW transfer gets the turn at once and completes.
  std::string got;
  o.finishedCallback = [&](const std::string& whole) { got = whole; };
  // The same LOW options are used again, so this call would not get its turn if the failed
  // transfer still held it.
  rig.downloader->downloadByPath("/A1.RZL", rig.serial(), *rig.link.helper, o);
  EXPECT_TRUE(test::same_bytes(got, rig.content("A1.RZL")));
}

// The recorded file grows by odd amounts, sometimes not at all, and stops.
TEST(Downloader, TheRecordedFileArrivesWholeWhileItGrows) {
  for (bool wordAligned : {false, true}) {
    Rig rig(wordAligned ? "DL9W" : "DL9", 700, wordAligned);
    auto& s = rig.link.sim();
    s.handle("#1,S1;");
    // After the first 1024 bytes the file ends at 1801, 1802, 3303 and 3636. Growth from 1801 and
    // from 3303 thus begins at an odd position, and the zeros are cycles with nothing new.
    const std::vector<std::size_t> growth = {777, 0, 0, 1, 1501, 0, 333};
    std::size_t cycle = 0;
    int grownCycles = 0;
    rig.onCycle = [&] {
      if (cycle < growth.size()) {
        if (growth[cycle]) {
          s.grow_recording(growth[cycle]);
          ++grownCycles;
        }
      } else if (cycle == growth.size()) {
        // Recording stops one cycle after the last growth, which lets the download come to its
        // end; later cycles change nothing.
        s.handle("#1,S0;");
      }
      ++cycle;
    };
    std::string finished;
    auto container = std::make_shared<PartList>();
    const auto whole = rig.downloader->downloadCurrent(*rig.link.helper, container,
                                                       [&](const std::string& all) { finished = all; });
    const auto expected = rig.content("REC.RZL");
    EXPECT_EQ(expected.size(), 1024u + 777 + 1 + 1501 + 333);
    // The returned bytes and those given to the callback must both be the whole file, with no byte
    // lost or repeated where it grew.
    EXPECT_TRUE(test::same_bytes(whole, expected)) << wordAligned;
    EXPECT_TRUE(test::same_bytes(finished, expected));
    // No part is asked for in a cycle without growth, none at an odd offset, none of 0 bytes.
    for (const auto& c : rig.part_commands(s.recording_cluster())) {
      const auto f = split_fields(c.substr(0, c.size() - 1));
      EXPECT_EQ(std::stoll(f[4]) % 2, 0) << c;
      EXPECT_GT(std::stoll(f[5]), 0) << c;
    }
    // Cycles without growth are normal while recording and must not fill the log.
    EXPECT_EQ(rig.log.count_containing("No data to download"), 0);
  }
}

TEST(Downloader, TheRecordedFileNeedsAnAnswer) {
  Rig rig("DL10");
  // The query about the recorded file gets no answer, so the call has to end with an error rather
  // than an empty file, and the container must stay untouched.
  rig.link.sim().misbehave({sim::Misbehaviour::Kind::Silence, "#D,L;", -1});
  auto container = std::make_shared<PartList>();
  EXPECT_THROW(rig.downloader->downloadCurrent(*rig.link.helper, container), std::runtime_error);
  EXPECT_TRUE(container->empty());
}

}  // namespace
}  // namespace quillon
