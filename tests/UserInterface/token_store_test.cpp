/*
 * Checks the token table through its public calls: making, validating, removing and clearing
 * tokens. The fixture tests drive a fake clock, so a day passes by setting a number and expiry is
 * exact. The process-wide instance is tested apart, without the fixture, and threads then share
 * one table to show that no insert or removal is lost.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "UserInterface/TokenManager.h"
#include "support/FakeClock.h"

namespace quillon {
namespace {

class TokenStoreTest : public ::testing::Test {
 protected:
  TokenStoreTest() : store_(clock_.handle()) {}
  // Declared before store_ because members are built in this order, and store_ takes its handle
  // from clock_.
  test::FakeClock clock_{1'700'000'000.0};
  TokenManager store_;
};

TEST_F(TokenStoreTest, TokensAre64LowercaseHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string token = store_.generate_token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(TokenStoreTest, LifetimeBoundary) {
  struct Case {
    double age;
    // The limit is inclusive: age 86400.0 still passes, 86400.001 does not. A negative age, the
    // clock set back an hour, is valid too.
    bool valid;
  } cases[] = {{0.0, true}, {86399.5, true}, {86400.0, true}, {86400.001, false}, {-3600.0, true}, {200000.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    const double start = clock_.wall();
    std::string token = store_.generate_token();
    clock_.set(start + c.age);
    EXPECT_EQ(store_.validate_token(token), c.valid);
    // Asked after validate_token, so for an expired token it shows that the failed validation also
    // dropped the entry.
    EXPECT_EQ(store_.contains(token), c.valid);
    if (!c.valid) {
      clock_.set(start);  // even back inside the lifetime, a removed token stays gone
      EXPECT_FALSE(store_.validate_token(token));
    }
    clock_.set(start);
  }
}

TEST_F(TokenStoreTest, ValidationNeverExtendsTheLifetime) {
  const double start = clock_.wall();
  std::string token = store_.generate_token();
  // The last round lands on 1440 * 60 = 86400 s, the final valid moment. Had any check renewed the
  // token, the one at 86401 s would pass.
  for (int minute = 1; minute <= 1440; ++minute) {
    clock_.set(start + minute * 60.0);
    ASSERT_TRUE(store_.validate_token(token)) << minute;
  }
  clock_.set(start + 86400.0 + 1.0);
  EXPECT_FALSE(store_.validate_token(token));
}

TEST_F(TokenStoreTest, UnknownEmptyAndOtherCaseAreInvalid) {
  std::string token = store_.generate_token();
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(store_.validate_token(""));
  EXPECT_FALSE(store_.validate_token(upper));
  EXPECT_FALSE(store_.validate_token(token + "0"));
  EXPECT_TRUE(store_.validate_token(token));
}

TEST_F(TokenStoreTest, LogoutAndPasswordChange) {
  std::string a = store_.generate_token();
  std::string b = store_.generate_token();
  EXPECT_TRUE(store_.remove_token(a));
  EXPECT_FALSE(store_.remove_token(a));
  EXPECT_FALSE(store_.validate_token(a));
  store_.clear_tokens();
  std::string fresh = store_.generate_token();
  EXPECT_FALSE(store_.validate_token(b));
  EXPECT_TRUE(store_.validate_token(fresh));
  // A fresh store (a restart) knows no earlier token.
  TokenManager restarted(clock_.handle());
  EXPECT_FALSE(restarted.validate_token(fresh));
}

TEST_F(TokenStoreTest, ExpiredTokenStillFoundByLogout) {
  std::string token = store_.generate_token();
  // Past the 86400 s lifetime, with no validation in between that would drop the entry first.
  clock_.advance(90000.0);
  EXPECT_TRUE(store_.remove_token(token));
}

TEST(TokenStoreProcess, FirstUseFromManyThreadsGivesOneStore) {
  std::vector<std::thread> threads;
  std::vector<TokenManager*> seen(16, nullptr);
  // Holds the threads back until all exist, so their first calls to instance() overlap.
  std::atomic<bool> go{false};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      seen[i] = &TokenManager::instance();
      seen[i]->generate_token();
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (auto* store : seen) EXPECT_EQ(store, seen[0]);
  // A lower bound, since other tests in the same process may have added tokens to this shared
  // store.
  EXPECT_GE(TokenManager::instance().size(), 16u);
}

TEST_F(TokenStoreTest, ConcurrentUseKeepsTheTableWhole) {
  std::vector<std::thread> threads;
  std::atomic<int> invalid{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        std::string token = store_.generate_token();
        if (!store_.validate_token(token)) ++invalid;
        if (i % 3 == 0) store_.remove_token(token);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(invalid.load(), 0);
  // Each thread removes at i = 0, 3, ..., 297, which is 100 of its 300 tokens, so 200 remain.
  EXPECT_EQ(store_.size(), 8u * 200u);
}

}  // namespace
}  // namespace quillon
