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
  auto budget = std::make_shared<MemoryBudget>(1000, "Test");
  MemoryBudget::Reservation a(budget);
  MemoryBudget::Reservation b(budget);
  EXPECT_TRUE(a.grow(600, 0ms));
  EXPECT_TRUE(b.grow(400, 0ms));
  EXPECT_EQ(budget->held(), 1000u);
  EXPECT_FALSE(b.grow(1, 0ms)) << "past the budget";
  EXPECT_FALSE(b.grow(1, 20ms)) << "no room came within the wait";
  EXPECT_EQ(b.bytes(), 400u) << "a refusal adds nothing";
  EXPECT_FALSE(MemoryBudget::Reservation(budget).grow(1001, 10s)) << "more than the whole budget never waits";
  EXPECT_EQ(budget->refusals(), 3u);

  // Room that comes during the wait is taken.
  auto waiter = std::async(std::launch::async, [&] {
    MemoryBudget::Reservation c(budget);
    return c.grow(500, 30s);
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  a.shrink_to(100);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(budget->held(), 500u) << "the waiter's reservation went with it";

  // Moved and ended reservations give their bytes back once.
  MemoryBudget::Reservation moved(std::move(b));
  EXPECT_EQ(budget->held(), 500u);
  moved = MemoryBudget::Reservation();
  a.release();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->peak(), 1000u);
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
