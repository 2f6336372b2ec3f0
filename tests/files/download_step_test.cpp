#include <gtest/gtest.h>

#include <memory>
#include <string>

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

TEST(DownloadStepCalculator, PartsFitAQuarterSecondOfTheLinkAsItsLastPartCame) {
  struct Case {
    std::size_t bytes;
    double seconds;
    bool interactive;
    int expected;
  };
  const Case cases[] = {
      {32768, 0.01, false, 131072},  // a fast link: the step itself
      {32768, 0.01, true, 32768},
      {32768, 6.5, false, 1260},     // 5,000 bytes/s
      {512, 0.37, true, 512},        // slower than the smallest part allows
      {65536, 0.0, false, 131072},   // faster than the clock can tell
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " in " + std::to_string(c.seconds));
    test::FakeClock clock{kPresent};
    DownloadStepCalculator dsc(32768, clock.handle());
    if (c.interactive) dsc.updateReadTime("9");
    // Untimed, the first part is small; the step size itself stays as it was.
    EXPECT_EQ(dsc.partSize("9"), 512);
    dsc.notePartRead("9", c.bytes, c.seconds);
    EXPECT_EQ(dsc.partSize("9"), c.expected);
    EXPECT_EQ(dsc.getStepSize("9"), c.interactive ? 32768 : 131072);
    dsc.notePartRead("9", 0, 9.0);  // an empty part tells nothing
    EXPECT_EQ(dsc.partSize("9"), c.expected);
    EXPECT_EQ(dsc.partSize("other"), 512);
  }
  DownloadStep fixed(8192);
  fixed.notePartRead("9", 10, 10.0);
  EXPECT_EQ(fixed.partSize("9"), 8192);
}

}  // namespace
}  // namespace quillon
