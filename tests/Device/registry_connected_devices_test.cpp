#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Device/ConnectedDevices.h"

namespace quillon {
namespace {

// A removable object that knows its serial and, like a Device, removes itself
// from the registry when told it is gone.
class Entry : public disConnectable {
 public:
  Entry(ConnectedDevices& registry, std::string serial, bool self_removing = true)
      : registry_(registry), serial_(std::move(serial)), self_removing_(self_removing) {}

  void disconnected() override {
    ++notices;
    if (!claim_teardown()) return;
    ++teardowns;
    // Calls back into the registry: would deadlock if the notice ran under its lock.
    seen_size = registry_.size();
    if (self_removing_) registry_.remove_device(*this);
  }
  bool equals(const disConnectable& other) const override {
    auto* entry = dynamic_cast<const Entry*>(&other);
    return entry != nullptr && entry->serial_ == serial_;
  }
  bool matches_serial(std::string_view serial) const override { return serial == serial_; }

  std::atomic<int> notices{0};
  std::atomic<int> teardowns{0};
  std::size_t seen_size = 0;

 private:
  ConnectedDevices& registry_;
  std::string serial_;
  bool self_removing_;
};

// An entry that equals only itself (like the weather station).
class Station : public disConnectable {
 public:
  void disconnected() override { ++notices; }
  int notices = 0;
};

// Removable hardware must say what its teardown does.
class WithoutTeardown : public disConnectable {};
static_assert(std::is_abstract_v<disConnectable>);
static_assert(std::is_abstract_v<WithoutTeardown>);

TEST(RemovableBase, ConnectedFromConstructionUntilTheDerivedClassClearsIt) {
  ConnectedDevices registry;
  Entry clears(registry, "1");
  Station keeps;
  EXPECT_TRUE(clears.isConnected());
  EXPECT_TRUE(keeps.isConnected());
  clears.disconnected();
  keeps.disconnected();
  EXPECT_FALSE(clears.isConnected());
  EXPECT_TRUE(keeps.isConnected());  // a station that never clears it stays connected
}

TEST(Registry, ProcessInstanceIsOneObject) {
  EXPECT_EQ(&ConnectedDevices::instance(), &ConnectedDevices::instance());
  std::vector<ConnectedDevices*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &ConnectedDevices::instance(); });
  for (auto& thread : threads) thread.join();
  for (auto* registry : seen) EXPECT_EQ(registry, &ConnectedDevices::instance());
}

TEST(Registry, SameObjectTwiceCountsTwiceAndOneRemovalLeavesOne) {
  ConnectedDevices registry;
  auto a = std::make_shared<Entry>(registry, "100", /*self_removing=*/false);
  registry.add_device(a);
  registry.add_device(a);
  EXPECT_EQ(registry.size(), 2u);
  registry.remove_device(*a);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(a->notices, 1);
}

TEST(Registry, UnregisteredObjectGetsNoNotice) {
  ConnectedDevices registry;
  auto a = std::make_shared<Entry>(registry, "100");
  auto stranger = std::make_shared<Entry>(registry, "200");
  registry.add_device(a);
  registry.remove_device(*stranger);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(stranger->notices, 0);
  EXPECT_EQ(a->notices, 0);
}

// One instrument seen on two links: losing one link must not drop the other's entry.
TEST(Registry, RemovesExactlyTheLostObjectNotAnotherWithTheSameSerial) {
  ConnectedDevices registry;
  auto over_tcp = std::make_shared<Entry>(registry, "12345");
  auto over_usb = std::make_shared<Entry>(registry, "12345");
  registry.add_device(over_tcp);
  registry.add_device(over_usb);

  over_usb->disconnected();  // its own teardown removes it

  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.at(0), over_tcp);
  EXPECT_EQ(over_tcp->notices, 0);
  EXPECT_EQ(over_usb->teardowns, 1);
  EXPECT_TRUE(registry.contains("12345"));
}

TEST(Registry, SelfRemovingTeardownRunsOnceAndNoticeComesOutsideTheLock) {
  ConnectedDevices registry;
  auto a = std::make_shared<Entry>(registry, "1");
  auto b = std::make_shared<Entry>(registry, "2");
  registry.add_device(a);
  registry.add_device(b);
  registry.remove_device(*a);  // notice -> teardown -> remove_device(self) -> second notice
  EXPECT_EQ(a->teardowns, 1);
  EXPECT_EQ(a->notices, 1);  // its own removal finds nothing left
  EXPECT_EQ(a->seen_size, 1u);  // already removed when told
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_FALSE(a->isConnected());
}

TEST(Registry, ClearTellsEveryEntryAndEmpties) {
  ConnectedDevices registry;
  std::vector<std::shared_ptr<Entry>> entries;
  for (const char* serial : {"1", "2", "3"}) {
    entries.push_back(std::make_shared<Entry>(registry, serial));
    registry.add_device(entries.back());
  }
  auto station = std::make_shared<Station>();
  registry.add_device(station);
  registry.clear();
  for (const auto& entry : entries) EXPECT_EQ(entry->teardowns, 1);
  EXPECT_EQ(station->notices, 1);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_NO_THROW(registry.clear());
}

TEST(Registry, ClearStopsAtAFailingNoticeAndKeepsTheRest) {
  class Failing : public disConnectable {
   public:
    void disconnected() override { throw std::runtime_error("boom"); }
  };
  ConnectedDevices registry;
  auto first = std::make_shared<Station>();
  auto failing = std::make_shared<Failing>();
  auto last = std::make_shared<Station>();
  registry.add_device(first);
  registry.add_device(failing);
  registry.add_device(last);
  EXPECT_THROW(registry.clear(), std::runtime_error);
  EXPECT_EQ(first->notices, 1);
  EXPECT_EQ(last->notices, 0);
  EXPECT_EQ(registry.size(), 3u);
}

TEST(Registry, IndexedRead) {
  ConnectedDevices registry;
  EXPECT_THROW(registry.at(0), std::out_of_range);
  EXPECT_THROW(registry.at(-1), std::out_of_range);
  auto a = std::make_shared<Station>();
  auto b = std::make_shared<Station>();
  registry.add_device(a);
  registry.add_device(b);
  struct Case { std::ptrdiff_t index; disConnectable* expected; };
  for (const Case& c : {Case{0, a.get()}, Case{1, b.get()}, Case{-1, b.get()}, Case{-2, a.get()}}) {
    EXPECT_EQ(registry.at(c.index).get(), c.expected) << c.index;
  }
  for (std::ptrdiff_t bad : {2, 3, -3, -10}) EXPECT_THROW(registry.at(bad), std::out_of_range) << bad;
}

TEST(Registry, MembershipBySerialAndByEquality) {
  ConnectedDevices registry;
  auto a = std::make_shared<Entry>(registry, "12345");
  auto station = std::make_shared<Station>();
  registry.add_device(a);
  registry.add_device(station);
  EXPECT_TRUE(registry.contains("12345"));
  EXPECT_FALSE(registry.contains("1234"));
  EXPECT_FALSE(registry.contains(""));
  Entry twin(registry, "12345");
  EXPECT_TRUE(registry.contains(twin));
  EXPECT_TRUE(registry.contains(*station));
  Station other;
  EXPECT_FALSE(registry.contains(other));
  EXPECT_EQ(registry.entries_of<Entry>().size(), 1u);
  EXPECT_EQ(registry.entries_of<Station>().size(), 1u);
}

// Adders, removers and walkers at once: every added entry is removed exactly
// once, walks never fail, and the registry ends empty.
TEST(Registry, ConcurrentAddRemoveAndListing) {
  ConnectedDevices registry;
  constexpr int kThreads = 6;
  constexpr int kPerThread = 200;
  std::atomic<bool> stop{false};
  std::atomic<long> walked{0};
  std::vector<std::vector<std::shared_ptr<Entry>>> made(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto entry = std::make_shared<Entry>(registry, std::to_string(t * 1000 + i));
        made[t].push_back(entry);
        registry.add_device(entry);
        if (i % 2 == 1) made[t][i - 1]->disconnected();
      }
      for (int i = 1; i < kPerThread; i += 2) registry.remove_device(*made[t][i]);
    });
  }
  std::thread walker([&] {
    while (!stop) {
      for (const auto& entry : registry.get_devices()) walked += entry->isConnected() ? 1 : 0;
      (void)registry.contains("5");
      if (!registry.empty()) {
        try {
          (void)registry.at(-1);
        } catch (const std::out_of_range&) {
        }
      }
    }
  });
  for (auto& worker : workers) worker.join();
  stop = true;
  walker.join();
  EXPECT_EQ(registry.size(), 0u);
  for (const auto& list : made) {
    for (const auto& entry : list) EXPECT_EQ(entry->teardowns, 1);
  }
}

}  // namespace
}  // namespace quillon
