// Who gets in at a full door: the table of arrivals, with the connection
// each newcomer closes to make room, or its refusal.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UserInterface/DoorAdmission.h"
#include "UserInterface/request_test_support.h"
#include "support/FakeClock.h"

namespace quillon {
namespace {

// An arrival is known by its place in the list and not by its address, because one address can
// hold several connections in a case and the test must tell which of them was closed.
struct Arrival {
  std::string address;
  bool finishes;     // finishes its request or sign-in at once
  int expected;      // -1: refused; 0: admitted; k > 0: admitted, arrival k (1-based) closed
};

// One door and the callers that come to it in order. The arrivals build on each other, so adding
// or removing one shifts the numbers that later `expected` values refer to.
struct Case {
  const char* label;
  AdmissionLimits limits;
  std::vector<Arrival> arrivals;
};

// An IPv4 caller is grouped by its whole address, also when it arrives in IPv4-mapped IPv6 form.
// An IPv6 caller is grouped by its first 64 bits in lower case, so 2001:DB8:0:7:1:2:3:4 gives
// 2001:db8:0:7::/64. The loopback ::1 stays whole, and text that is no address, the empty one
// included, comes back unchanged.
TEST(DoorAdmission, CallersAreGroupedByWhatTheyCanCheaplyChange) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"192.168.5.20", "192.168.5.20"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"2001:db8:0:7::1", "2001:db8:0:7::/64"},
      {"2001:db8:0:7:ffff:ffff:ffff:ffff", "2001:db8:0:7::/64"},
      {"2001:DB8:0:7:1:2:3:4", "2001:db8:0:7::/64"},
      {"2001:db8:0:8::1", "2001:db8:0:8::/64"},
      {"fe80::1", "fe80::/64"},
      {"::1", "::1"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& [address, group] : cases) EXPECT_EQ(caller_group(address), group) << address;
}

TEST(DoorAdmission, ArrivalsAtAFullDoor) {
  // Four places, one of them kept for local callers, and at most two for one remote address.
  // Remote callers therefore share 4 - 1 = 3 places, whether or not the local one is in use.
  const AdmissionLimits small{4, 1, 2, std::chrono::seconds(5)};
  const Case cases[] = {
      {"room for all", small, {{"10.0.0.1", false, 0}, {"10.0.0.2", false, 0}, {"127.0.0.1", false, 0}}},
      {"past its own bound an address closes its own oldest",
       small,
       {{"10.0.0.1", false, 0}, {"10.0.0.2", false, 0}, {"10.0.0.1", false, 0}, {"10.0.0.1", false, 1}}},
      {"past its own bound with only finished ones: refused",
       small,
       {{"10.0.0.1", true, 0}, {"10.0.0.1", true, 0}, {"10.0.0.1", false, -1}}},
      {"past the remote share a remote closes the oldest remote",
       small,
       {{"127.0.0.1", false, 0}, {"10.0.0.1", false, 0}, {"10.0.0.2", false, 0}, {"10.0.0.3", false, 0},
        {"10.0.0.4", false, 2}}},
      {"the local share stays free of remote peers",
       small,
       {{"10.0.0.1", true, 0}, {"10.0.0.2", true, 0}, {"10.0.0.3", true, 0}, {"10.0.0.4", false, -1},
        {"127.0.0.1", true, 0}}},
      {"a full door closes the oldest unfinished for a local caller",
       small,
       {{"10.0.0.1", true, 0}, {"10.0.0.2", false, 0}, {"127.0.0.1", false, 0}, {"192.168.5.20", false, 0},
        {"127.0.0.1", false, 2}}},
      {"a door full of finished ones refuses a local caller too",
       small,
       {{"10.0.0.1", true, 0}, {"127.0.0.1", true, 0}, {"127.0.1.1", true, 0}, {"192.168.5.1", true, 0},
        {"127.0.0.1", false, -1}}},
      {"peers of a crowding address lose places before a lone caller, however old",
       small,
       {{"10.0.0.9", false, 0}, {"10.0.0.1", false, 0}, {"10.0.0.1", false, 0}, {"10.0.0.2", false, 2}}},
      {"peers that come back as soon as they are closed lose places before a newcomer, however young",
       AdmissionLimits{3, 0, 3, std::chrono::seconds(5)},
       {{"10.0.0.1", false, 0}, {"10.0.0.2", false, 0}, {"10.0.0.3", false, 0}, {"10.0.0.9", false, 1},
        {"10.0.0.1", false, 2}, {"10.0.0.2", false, 5}, {"10.0.0.1", false, 6}, {"10.0.0.2", false, 7}}},
      {"a browser's answered connections never make its next one the first closed",
       AdmissionLimits{3, 0, 3, std::chrono::seconds(5)},
       {{"10.0.0.9", true, 0}, {"10.0.0.1", false, 0}, {"10.0.0.9", false, 0}, {"10.0.0.2", false, 2}}},
      {"the addresses of one IPv6 /64 are one caller for the per-address bound",
       small,
       {{"2001:db8:0:7::1", false, 0}, {"2001:db8:0:7:a:b:c:d", false, 0}, {"2001:db8:0:7::3", false, 1}}},
      {"addresses of other /64s are other callers",
       small,
       {{"2001:db8:0:1::1", false, 0}, {"2001:db8:0:2::1", false, 0}, {"2001:db8:0:1::2", false, 0}}},
      {"an IPv4-mapped address is its IPv4 address",
       small,
       {{"::ffff:10.0.0.1", false, 0}, {"10.0.0.1", false, 0}, {"::ffff:10.0.0.1", false, 1}}},
      {"IPv4 neighbours stay apart",
       small,
       {{"10.0.0.1", false, 0}, {"10.0.0.1", false, 0}, {"10.0.0.2", false, 0}}},
      {"a crowd in one /64 loses places before a lone caller",
       AdmissionLimits{3, 0, 3, std::chrono::seconds(5)},
       {{"2001:db8::9", false, 0}, {"2001:db8:1::1", false, 0}, {"2001:db8:1::2", false, 0},
        {"2001:db8:2::1", false, 2}}},
      {"only the exact loopback list has the local share",
       small,
       {{"127.0.0.2", false, 0}, {"127.0.0.15", false, 0}, {"127.0.0.3", false, 0}, {"127.0.0.4", false, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::RequestEnvironment env;
    auto door = std::make_shared<DoorAdmission>(c.limits, "Test");
    // Earlier arrivals must go on holding their places while later ones come, so each ticket is
    // kept until the case ends.
    std::vector<std::optional<DoorAdmission::Ticket>> tickets;
    std::vector<int> closed;  // 1-based arrivals whose close ran
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      const Arrival& a = c.arrivals[i];
      SCOPED_TRACE("arrival " + std::to_string(i + 1) + " from " + a.address);
      // Emptied before each arrival, so that what is found afterwards was closed by this arrival
      // alone.
      closed.clear();
      const int number = static_cast<int>(i) + 1;
      auto ticket = DoorAdmission::admit(door, a.address, [&closed, number] { closed.push_back(number); });
      // A refused newcomer must not have cost anyone a place: the door decides before it closes.
      if (a.expected < 0) {
        EXPECT_FALSE(ticket);
        EXPECT_TRUE(closed.empty());
      } else {
        ASSERT_TRUE(ticket);
        // Marked after admission, so it shields this connection from later arrivals and has no
        // part in how it got in itself.
        if (a.finishes) ticket->finished();
        // Comparing the whole list also catches a second close, or a close where there was room.
        EXPECT_EQ(closed, a.expected ? std::vector<int>{a.expected} : std::vector<int>{});
      }
      tickets.push_back(std::move(ticket));
    }
  }
}

TEST(DoorAdmission, AnAddressClosedToMakeRoomIsForgivenWithTime) {
  test::RequestEnvironment env;
  auto clock = std::make_shared<test::FakeClock>();
  // Two places, none kept for local callers. The fifth value is the 30-second half-life with which
  // an address's past closes lose their weight.
  const AdmissionLimits limits{2, 0, 2, std::chrono::seconds(5), std::chrono::seconds(30)};
  auto door = std::make_shared<DoorAdmission>(limits, "Test", clock);
  std::vector<std::string> closed;
  // Every arrival in this test must get in. The callers keep the returned tickets in named
  // variables so that the places stay taken.
  auto admit = [&](const std::string& address) {
    auto ticket = DoorAdmission::admit(door, address, [&closed, address] { closed.push_back(address); });
    EXPECT_TRUE(ticket);
    return ticket;
  };
  auto first = admit("10.0.0.1");
  auto second = admit("10.0.0.2");
  auto third = admit("10.0.0.3");  // closes 10.0.0.1, the oldest
  auto back = admit("10.0.0.1");   // closes 10.0.0.2, the oldest
  // An assertion that ends the test on failure, because the later checks call `closed.back()`,
  // which needs a non-empty list.
  ASSERT_EQ(closed, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // Soon after, the one closed lately goes first, though the youngest.
  clock->advance(1);
  auto fourth = admit("10.0.0.4");
  EXPECT_EQ(closed.back(), "10.0.0.1");
  auto again = admit("10.0.0.1");
  EXPECT_EQ(closed.back(), "10.0.0.3");
  // Six half-lives later its closes weigh nothing: the oldest goes.
  clock->advance(6 * 30);
  auto fifth = admit("10.0.0.5");
  EXPECT_EQ(closed.back(), "10.0.0.4");
}

TEST(DoorAdmission, AGivenBackPlaceIsFreeAndItsCloseNeverRuns) {
  test::RequestEnvironment env;
  // With a single place, each step shows directly whether that place counts as free, closable or
  // held.
  auto door = std::make_shared<DoorAdmission>(AdmissionLimits{1, 0, 1, std::chrono::seconds(5)}, "Test");
  int closes = 0;
  auto first = DoorAdmission::admit(door, "10.0.0.1", [&] { ++closes; });
  ASSERT_TRUE(first);
  first->finished();
  // The only place is held by a finished connection, which may not be closed, so this is the one
  // refusal counted below.
  EXPECT_FALSE(DoorAdmission::admit(door, "10.0.0.2", [] {}));
  first->release();
  EXPECT_EQ(door->open(), 0u);
  auto second = DoorAdmission::admit(door, "10.0.0.2", [] {});
  ASSERT_TRUE(second);
  // Waiting for a next request, a kept-alive connection may be closed again.
  second->finished();
  // Takes the protection of `finished()` away again, so the next arrival closes this connection.
  // That is the one eviction counted below.
  second->unfinished();
  EXPECT_TRUE(DoorAdmission::admit(door, "10.0.0.3", [] {}));
  // The counter belongs to the first ticket, which was released and not evicted, so its close
  // callback must not have run.
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(door->evictions(), 1u);
  EXPECT_EQ(door->refusals(), 1u);
  EXPECT_TRUE(env.log.has_prefix(LoggerClass::Level::Warning, "Test connections at their bound"));
}

}  // namespace
}  // namespace quillon
