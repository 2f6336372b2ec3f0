#pragma once
// Every admitted WebSocket client first receives, unasked, the reply of
// "checkUpdate"; tests take it before they talk.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "UserInterface/WsTestClient.h"
#include "core/JsonText.h"

namespace quillon::e2e {

// The greeting, checked for its form; null when none came.
inline Json take_greeting(test::WsTestClient& client) {
  std::optional<std::string> text = client.next(std::chrono::seconds(20));
  EXPECT_TRUE(text) << "no greeting";
  if (!text) return nullptr;
  Json greeting = Json::parse(*text, nullptr, false);
  EXPECT_EQ(greeting.value("Request", ""), "checkUpdate") << *text;
  EXPECT_EQ(greeting.value("Status", ""), "ok") << *text;
  return greeting;
}

}  // namespace quillon::e2e
