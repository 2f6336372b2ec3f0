// One door's budget of bytes in flight: reservations that fit, wait for
// room, or are refused, and what a parsed JSON text is counted as.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "UserInterface/MemoryBudget.h"
#include "UserInterface/request_test_support.h"
#include "core/JsonText.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

TEST(MemoryBudget, ReservationsFitWaitForRoomOrAreRefused) {
  test::RequestEnvironment env;
  // Large reservations may fill 5,600 of the 6,400; the rest is for small
  // ones of at most 100 each.
  auto budget = std::make_shared<MemoryBudget>(6400, "Test");
  MemoryBudget::Reservation a(budget);
  MemoryBudget::Reservation b(budget);
  MemoryBudget::Reservation small(budget);
  EXPECT_TRUE(a.grow(3000, 0ms));
  EXPECT_TRUE(b.grow(2600, 0ms));
  EXPECT_FALSE(b.grow(101, 0ms)) << "past the share of large reservations";
  EXPECT_FALSE(b.grow(101, 20ms)) << "no room came within the wait";
  EXPECT_EQ(b.bytes(), 2600u) << "a refusal adds nothing";
  EXPECT_TRUE(small.grow(100, 0ms)) << "a small one fits beside a crowd of large ones";
  EXPECT_TRUE(small.grow(100, 0ms));
  EXPECT_EQ(budget->held(), 5800u);
  EXPECT_FALSE(MemoryBudget::Reservation(budget).grow(6401, 10s)) << "more than the whole budget never waits";
  EXPECT_EQ(budget->refusals(), 3u);

  // Room that comes during the wait is taken.
  auto waiter = std::async(std::launch::async, [&] {
    MemoryBudget::Reservation c(budget);
    const bool got = c.grow(2000, 30s);
    return std::make_pair(got, budget->held());
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  a.shrink_to(500);
  const auto [got, heldWithIt] = waiter.get();
  EXPECT_TRUE(got);
  EXPECT_EQ(heldWithIt, 500u + 2600u + 200u + 2000u);
  EXPECT_EQ(budget->held(), 3300u) << "the waiter's reservation went with it";

  // Moved and ended reservations give their bytes back once.
  MemoryBudget::Reservation moved(std::move(b));
  EXPECT_EQ(budget->held(), 3300u);
  moved = MemoryBudget::Reservation();
  a.release();
  small.release();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->peak(), 5800u);
  EXPECT_TRUE(env.log.has_prefix(LoggerClass::Level::Warning, "Test memory budget full")) << env.log.all();
}

// The bound is what the door counts before it parses: it must cover what the
// value built of the text holds, for every shape that text can take.
TEST(MemoryBudget, AParsedTextIsCountedAtLeastAsItsValuesAndItsText) {
  const std::size_t size = 256 * 1024;
  auto list = [&](const std::string& item) {
    std::string text = "[";
    while (text.size() + item.size() + 2 < size) text += item + ",";
    text.back() = ']';
    return text;
  };
  std::string keys = "{";
  for (int i = 0; keys.size() < size; ++i) keys += "\"k" + std::to_string(i) + "\":0,";
  keys.back() = '}';
  const std::string shapes[] = {list("0"), list("\"\""), list("\"abcdefghijklmnop\""), list("1.5"), keys,
                                "{\"x\":\"" + std::string(size, 'a') + "\"}", list("\"a,b:c[d{\"")};
  for (const auto& text : shapes) {
    SCOPED_TRACE(text.substr(0, 40));
    const Json value = parse_json_text(text);
    std::size_t values = 0;
    std::size_t texts = 0;
    std::size_t textBytes = 0;
    // What the value surely holds: each value its node, each text and key
    // its string and characters.
    std::vector<const Json*> todo{&value};
    while (!todo.empty()) {
      const Json* v = todo.back();
      todo.pop_back();
      ++values;
      if (v->is_string()) {
        ++texts;
        textBytes += v->get_ref<const std::string&>().size();
      }
      for (auto it = v->begin(); v->is_structured() && it != v->end(); ++it) {
        if (v->is_object()) {
          ++texts;
          textBytes += it.key().size();
        }
        todo.push_back(&*it);
      }
    }
    const std::size_t bound = parsed_json_bytes_bound(text);
    EXPECT_GE(bound, text.size() + textBytes + values * sizeof(Json) + texts * sizeof(std::string));
    EXPECT_LE(bound, 2 * text.size() + 128 * (text.size() + 1)) << "linear in the text";
  }
}

}  // namespace
}  // namespace quillon
