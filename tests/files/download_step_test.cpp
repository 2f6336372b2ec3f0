#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "files/DownloadStepCalculator.h"
#include "support/FakeClock.h"

namespace quillon {
namespace {

constexpr double kPresent = 1'700'000'000.0;

TEST(DownloadStep, FixedSizeForEverySerial) {
  DownloadStep plain;
  DownloadStep small(4096);
  for (const char* serial : {"", "12345", "99"}) {
    EXPECT_EQ(plain.getStepSize(serial), 32768);
    EXPECT_EQ(small.getStepSize(serial), 4096);
    small.updateReadTime(serial);
    EXPECT_EQ(small.getStepSize(serial), 4096);
  }
}

TEST(DownloadStepCalculator, PartSizeFollowsTheAgeOfTheLastAccess) {
  struct Case {
    double age;  // seconds between the access and the question; negative: clock set back
    int expected;
  };
  const Case cases[] = {
      {0.0, 32768},    {1.0, 32768},   {299.999, 32768}, {300.0, 32768},  {300.001, 131072},
      {301.0, 131072}, {86400.0, 131072}, {-5.0, 32768}, {-3600.0, 32768},
  };
  for (const auto& c : cases) {
    test::FakeClock clock{kPresent};
    DownloadStepCalculator dsc(32768, clock.handle());
    dsc.updateReadTime("22001");
    clock.advance(c.age);
    EXPECT_EQ(dsc.getStepSize("22001"), c.expected) << c.age;
  }
}

TEST(DownloadStepCalculator, UnknownSerialsGetLargePartsAndSerialsAreIndependent) {
  test::FakeClock clock{kPresent};
  DownloadStepCalculator dsc(4096, clock.handle());
  EXPECT_EQ(dsc.getStepSize("22001"), 131072);
  dsc.updateReadTime("22001");
  EXPECT_EQ(dsc.getStepSize("22001"), 32768);
  EXPECT_EQ(dsc.getStepSize("22002"), 131072);
  EXPECT_EQ(dsc.stepSize, 4096);  // kept, but never the answer
}

TEST(DownloadStepCalculator, ANewAccessRestartsTheWindowAndPartsGrowBack) {
  test::FakeClock clock{kPresent};
  DownloadStepCalculator dsc(32768, clock.handle());
  dsc.updateReadTime("1");
  clock.advance(250);
  dsc.updateReadTime("1");
  clock.advance(250);  // 500 s after the first access, 250 s after the second
  EXPECT_EQ(dsc.getStepSize("1"), 32768);
  clock.advance(51);
  EXPECT_EQ(dsc.getStepSize("1"), 131072);
  // Clock set forward by more than 300 s: large at once.
  dsc.updateReadTime("1");
  clock.advance(301);
  EXPECT_EQ(dsc.getStepSize("1"), 131072);
}

TEST(DownloadStepCalculator, WorksThroughThePartSizeChooserInterface) {
  test::FakeClock clock{kPresent};
  std::shared_ptr<PartSizeChooser> chooser = std::make_shared<DownloadStepCalculator>(32768, clock.handle());
  chooser->updateReadTime("7");
  EXPECT_EQ(chooser->getStepSize("7"), 32768);
  std::shared_ptr<PartSizeChooser> fixed = std::make_shared<DownloadStep>();
  EXPECT_EQ(fixed->getStepSize("7"), 32768);
}

TEST(DownloadStepCalculator, PartsFitTheLinkTimeLeftAtTheRateItsLastPartCame) {
  struct Case {
    std::size_t bytes;
    double seconds;
    bool interactive;
    double turn;  // link time the next part may take
    int expected;
  };
  const Case cases[] = {
      {32768, 0.01, false, 0.25, 131072},  // a fast link: the step itself
      {32768, 0.01, true, 0.25, 32768},
      {32768, 6.5, false, 0.25, 1260},     // 5,000 bytes/s: a quarter second
      {32768, 6.5, false, 5.0, 1260},      // never more than a quarter second
      {32768, 6.5, false, 0.1, 504},       // the time left before the next round
      {32768, 6.5, false, 0.0, 64},        // the smallest part
      {256, 0.37, true, 0.25, 172},        // 692 bytes/s
      {65536, 0.0, false, 0.25, 131072},   // faster than the clock can tell
      {256, 0.0, false, 0.25, 1024},       // timed once on a fast link: four times as much
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " in " + std::to_string(c.seconds) + ", turn " + std::to_string(c.turn));
    test::FakeClock clock{kPresent};
    DownloadStepCalculator dsc(32768, clock.handle());
    if (c.interactive) dsc.updateReadTime("9");
    // Untimed, the first part is small; the step size itself stays as it was.
    EXPECT_EQ(dsc.partSize("9", c.turn), 256);
    dsc.notePartRead("9", c.bytes, c.seconds);
    EXPECT_EQ(dsc.partSize("9", c.turn), c.expected);
    EXPECT_EQ(dsc.getStepSize("9"), c.interactive ? 32768 : 131072);
    dsc.notePartRead("9", 0, 9.0);  // an empty part tells nothing
    EXPECT_EQ(dsc.partSize("9", c.turn), c.expected);
    EXPECT_EQ(dsc.partSize("other", c.turn), 256);
  }
  DownloadStep fixed(8192);
  fixed.notePartRead("9", 10, 10.0);
  EXPECT_EQ(fixed.partSize("9", 0.01), 8192);
}

// Parts grow by at most four times each: a rate timed on a fast link that
// then slows down holds the link only for one short part.
TEST(DownloadStepCalculator, PartsGrowStepByStepFromTheFirst) {
  test::FakeClock clock{kPresent};
  DownloadStepCalculator dsc(32768, clock.handle());
  std::vector<int> sizes;
  for (int part = 0; part < 6; ++part) {
    sizes.push_back(dsc.partSize("9", 0.25));
    dsc.notePartRead("9", static_cast<std::size_t>(sizes.back()), 0.0);
  }
  EXPECT_EQ(sizes, (std::vector<int>{256, 1024, 4096, 16384, 65536, 131072}));
}

// One chooser serves every instrument the gateway ever sees: what it notes of
// an instrument that has gone must not stay for the life of the process.
TEST(DownloadStepCalculator, NotesOfInstrumentsNoLongerInUseGoWithTime) {
  test::FakeClock clock{kPresent};
  DownloadStepCalculator dsc(32768, clock.handle());
  dsc.updateReadTime("gone");
  dsc.notePartRead("left", 32768, 0.01);
  EXPECT_EQ(dsc.remembered(), 2u);
  clock.advance(200);
  dsc.updateReadTime("here");
  EXPECT_EQ(dsc.remembered(), 3u);  // nothing is stale yet
  clock.advance(101);
  dsc.updateReadTime("here");
  EXPECT_EQ(dsc.remembered(), 1u);
  EXPECT_FALSE(dsc.lastReadTime("gone"));
  EXPECT_EQ(dsc.partSize("left", 0.25), 256);  // timed afresh

  // A rate older than the window counts as none even before a sweep.
  dsc.notePartRead("slow", 32768, 6.5);
  EXPECT_EQ(dsc.partSize("slow", 0.25), 1260);
  clock.advance(301);
  EXPECT_EQ(dsc.partSize("slow", 0.25), 256);

  // An instrument that leaves is forgotten at once.
  dsc.updateReadTime("leaving");
  dsc.notePartRead("leaving", 32768, 0.01);
  const auto before = dsc.remembered();
  dsc.forget("leaving");
  EXPECT_EQ(dsc.remembered(), before - 1);
  EXPECT_EQ(dsc.getStepSize("leaving"), 131072);
  EXPECT_EQ(dsc.partSize("leaving", 0.25), 256);
}

}  // namespace
}  // namespace quillon
