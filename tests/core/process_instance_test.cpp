// The process-instance template: settings given before first use, one
// instance however many threads ask at once, settings ignored afterwards.
#include "core/ProcessInstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quillon {
namespace {

struct Service {
  explicit Service(std::string name) : name(std::move(name)) {}
  std::string name;
};
struct ServiceSettings {
  std::string name = "default";
};

// Each case uses a type of its own, as the instance lives to the process end.
template <int>
struct Tag : Service {
  using Service::Service;
};

TEST(ProcessInstance, SettingsGivenBeforeFirstUseAreUsedThenIgnored) {
  using Instance = ProcessInstance<Tag<1>, ServiceSettings>;
  EXPECT_FALSE(Instance::created());
  EXPECT_TRUE(Instance::configure({"first"}));
  EXPECT_TRUE(Instance::configure({"second"}));  // the latest before use counts
  auto make = [](const ServiceSettings& s) { return new Tag<1>(s.name); };
  Tag<1>& made = Instance::get(make);
  EXPECT_TRUE(Instance::created());
  EXPECT_EQ(made.name, "second");
  EXPECT_FALSE(Instance::configure({"late"}));
  EXPECT_EQ(&Instance::get(make), &made);
  EXPECT_EQ(made.name, "second");
}

TEST(ProcessInstance, WithoutSettingsTheDefaultsMakeIt) {
  using Instance = ProcessInstance<Tag<2>, ServiceSettings>;
  EXPECT_EQ(Instance::get([](const ServiceSettings& s) { return new Tag<2>(s.name); }).name, "default");
}

TEST(ProcessInstance, ManyThreadsAtOnceMakeOneInstance) {
  using Instance = ProcessInstance<Tag<3>>;
  std::atomic<int> made{0};
  std::vector<Tag<3>*> seen(16, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &Instance::get([&](NoInstanceSettings) {
        ++made;
        return new Tag<3>("one");
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (Tag<3>* p : seen) EXPECT_EQ(p, seen.front());
}

TEST(ProcessInstance, AFailedMakeIsTriedAgain) {
  using Instance = ProcessInstance<Tag<4>>;
  EXPECT_THROW(Instance::get([](NoInstanceSettings) -> Tag<4>* { throw std::runtime_error("no disk"); }),
               std::runtime_error);
  EXPECT_FALSE(Instance::created());
  EXPECT_EQ(Instance::get([](NoInstanceSettings) { return new Tag<4>("retried"); }).name, "retried");
}

}  // namespace
}  // namespace quillon
