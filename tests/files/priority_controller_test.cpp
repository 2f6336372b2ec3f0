// Turns among the transfers of one instrument.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/PriorityController.h"

namespace quillon {
namespace {

using P = Priority;

// Names the task holding the turn from a list of (name, flag).
std::string holder(const PriorityController& c, const std::vector<std::pair<std::string, PriorityController::Flag>>& t) {
  for (const auto& [name, flag] : t)
    if (flag && flag == c.current()) return flag->is_set() ? name : name + "(clear)";
  return "-";
}

TEST(PriorityController, MediumBeforeLowFirstComeFirstServed) {
  PriorityController c;
  auto low1 = c.add_task(P::LOW);
  EXPECT_TRUE(low1->is_set());
  auto low2 = c.add_task(P::LOW);
  EXPECT_FALSE(low2->is_set());
  auto med1 = c.add_task(P::MEDIUM);  // takes the turn from low1
  EXPECT_TRUE(med1->is_set());
  EXPECT_FALSE(low1->is_set());
  auto med2 = c.add_task(P::MEDIUM);
  EXPECT_FALSE(med2->is_set());
  std::vector<std::pair<std::string, PriorityController::Flag>> tasks = {
      {"low1", low1}, {"low2", low2}, {"med1", med1}, {"med2", med2}};
  EXPECT_EQ(holder(c, tasks), "med1");
  c.finish_task(P::MEDIUM, med1);
  EXPECT_EQ(holder(c, tasks), "med2");
  c.finish_task(P::MEDIUM, med2);
  EXPECT_EQ(holder(c, tasks), "low1");  // the paused one, ahead of low2
  c.finish_task(P::LOW, low1);
  EXPECT_EQ(holder(c, tasks), "low2");
  c.finish_task(P::LOW, low2);
  EXPECT_EQ(holder(c, tasks), "-");
  EXPECT_EQ(c.queued(P::LOW) + c.queued(P::MEDIUM), 0u);
}

TEST(PriorityController, HighHoldsBackUntilTheLastHighEnds) {
  PriorityController c;
  auto med = c.add_task(P::MEDIUM);
  EXPECT_EQ(c.add_task(P::HIGH), nullptr);
  EXPECT_FALSE(med->is_set());
  EXPECT_EQ(c.current(), nullptr);
  c.add_task(P::HIGH);
  auto low = c.add_task(P::LOW);
  auto med2 = c.add_task(P::MEDIUM);
  c.finish_task(P::HIGH, nullptr);
  EXPECT_FALSE(med->is_set());  // one HIGH is still running
  EXPECT_EQ(c.high_active(), 1);
  c.finish_task(P::HIGH, nullptr);
  EXPECT_TRUE(med->is_set());   // the paused MEDIUM resumes first
  EXPECT_FALSE(med2->is_set());
  EXPECT_FALSE(low->is_set());
  c.finish_task(P::MEDIUM, med);
  EXPECT_TRUE(med2->is_set());
  c.finish_task(P::MEDIUM, med2);
  EXPECT_TRUE(low->is_set());
}

TEST(PriorityController, ATaskEndingWithoutTheTurnTakesNoOnesTurn) {
  struct Case {
    std::string label;
    P endedPriority;
  };
  for (const Case& k : {Case{"low ended while medium runs", P::LOW}, Case{"medium ended while high runs", P::MEDIUM}}) {
    PriorityController c;
    auto ended = c.add_task(k.endedPriority);
    auto waiting = c.add_task(P::LOW);
    PriorityController::Flag other;
    if (k.endedPriority == P::LOW) other = c.add_task(P::MEDIUM);  // takes the turn
    else c.add_task(P::HIGH);
    // The ended task gives back a turn it does not hold.
    c.finish_task(k.endedPriority, ended);
    if (other) {
      EXPECT_EQ(c.current(), other) << k.label;
      EXPECT_TRUE(other->is_set()) << k.label;
      c.finish_task(P::MEDIUM, other);
    } else {
      c.finish_task(P::HIGH, nullptr);
    }
    // The turn never reaches the ended task's flag; the one behind it runs.
    EXPECT_EQ(c.current(), waiting) << k.label;
    EXPECT_FALSE(ended->is_set()) << k.label;
  }
}

TEST(PriorityController, ControllersShareNothing) {
  PriorityController a, b;
  a.add_task(P::HIGH);
  EXPECT_TRUE(b.add_task(P::LOW)->is_set());
}

}  // namespace
}  // namespace quillon
