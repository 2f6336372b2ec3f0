// The web front passes a page's body on as it came: whatever the API
// answers directly, it answers the same through the front, however the
// body's text is written (non-ASCII bytes, escapes, blanks, key order).
#include <gtest/gtest.h>

#include "e2e/E2eWorld.h"
#include "support/TestSupport.h"

namespace quillon::e2e {
namespace {

// A getVersion envelope whose note fills it to `bytes` with `unit`.
std::string filled_body(std::size_t bytes, const std::string& unit) {
  const std::string head = R"({"Request":"getVersion","Params":{"note":")";
  const std::string tail = "\"}}";
  std::string body = head;
  while (body.size() + unit.size() + tail.size() <= bytes) body += unit;
  return body + tail;
}

TEST(FrontForward, EveryBodyTheApiAcceptsTheFrontAcceptsWithTheSameReply) {
  GatewayProcess gw(Json{{"activeUI", true}, {"echo", true}});
  const int web_port = test::free_tcp_port();
  test::write_file(gw.folder() / "assets" / "installation.json", to_file_text(Json{{"webFrontPort", web_port}}));
  ASSERT_TRUE(gw.start()) << gw.output();
  ASSERT_TRUE(eventually([&] {
    try {
      return http_post(web_port, R"({"Request": "getVersion"})").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
  const std::size_t bound = 4 * 1024 * 1024;
  const struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"1.8 MB of two-byte letters", filled_body(1800 * 1000, "\xC3\xA9")},
      {"letters up to the bound", filled_body(bound - 16, "\xC3\xA9")},
      {"four-byte characters", filled_body(1000 * 1000, "\xF0\x9F\x98\x80")},
      {"escapes the front must not undo", filled_body(1000 * 1000, "\\u00e9")},
      {"blanks and key order as the page wrote them",
       "{ \"Params\" : { \"note\" : \"\xC3\xA9\" } ,\n \"Request\" : \"getVersion\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpReply direct = http_post(gw.ports().api, c.body, std::chrono::seconds(60));
    const HttpReply front = http_post(web_port, c.body, std::chrono::seconds(60));
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(front.status, direct.status) << front.body.substr(0, 200);
    EXPECT_EQ(front.body.size(), direct.body.size());
    EXPECT_TRUE(front.body == direct.body);
    EXPECT_EQ(direct.json().value("Status", ""), "ok") << direct.body.substr(0, 200);
  }
}

}  // namespace
}  // namespace quillon::e2e
