// What a WebSocket client sends, followed beneath Beast: close frames mended
// to the RFC's answer, however the bytes arrive, and the wire bytes of a
// message counted against the bound, compressed or split into many frames.
#include <gtest/gtest.h>

#include <string>

#include "UserInterface/WsClientFrames.h"
#include "support/RawWsClient.h"

namespace quillon {
namespace {

using test::RawWsClient;

struct Followed {
  std::string passed;  // the bytes let through, in order
  bool tooLarge = false;
};

// Feeds `bytes` in pieces of `piece` bytes, as reads would bring them, and
// hands back what goes on (bytes held back come again with the next piece).
Followed follow(WsClientFrames& frames, const std::string& bytes, std::size_t piece) {
  Followed out;
  std::string waiting;
  for (std::size_t at = 0; at < bytes.size() || !waiting.empty();) {
    const std::size_t take = std::min(piece, bytes.size() - at);
    waiting += bytes.substr(at, take);
    at += take;
    auto verdict = frames.scan(waiting.data(), waiting.size());
    out.passed += waiting.substr(0, verdict.passed);
    waiting = waiting.substr(verdict.passed, verdict.end - verdict.passed);
    if (verdict.tooLarge) {
      out.tooLarge = true;
      return out;
    }
    if (take == 0 && verdict.passed == 0) break;  // a frame that never completes
  }
  return out;
}

// The code of the (masked) close frame `bytes` holds.
int close_code_of(const std::string& bytes) {
  const char* mask = bytes.data() + 2;
  return ((static_cast<unsigned char>(bytes[6] ^ mask[0])) << 8) | static_cast<unsigned char>(bytes[7] ^ mask[1]);
}

TEST(WsClientFrames, CloseFramesAreMendedToTheAnswerTheRfcGives) {
  struct Case {
    const char* label;
    std::string payload;
    int answer;  // the code the frame carries on; 0: the frame goes on unchanged
  } cases[] = {
      {"normal", RawWsClient::close_payload(1000), 0},
      {"registered", RawWsClient::close_payload(3000), 0},
      {"private, highest", RawWsClient::close_payload(4999), 0},
      {"with a UTF-8 reason", RawWsClient::close_payload(1001, "au revoir \xC3\xA9t\xC3\xA9"), 0},
      {"no code at all", "", 0},
      {"past the defined codes", RawWsClient::close_payload(5000), 1002},
      {"highest", RawWsClient::close_payload(65535), 1002},
      {"below the defined codes", RawWsClient::close_payload(999), 1002},
      {"never sent: no status", RawWsClient::close_payload(1005), 1002},
      {"reserved range", RawWsClient::close_payload(2999), 1002},
      {"reason not UTF-8", RawWsClient::close_payload(1000, "bad \xFF byte"), 1007},
      {"reason an overlong form", RawWsClient::close_payload(4000, "\xC0\xAF"), 1007},
      {"code and reason both bad: the code counts", RawWsClient::close_payload(5000, "\xFF"), 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string close = RawWsClient::frame(0x88, c.payload);
    // A text message before it and bytes behind it; in one piece and a byte at a time.
    const std::string before = RawWsClient::frame(0x81, "{}");
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(piece);
      WsClientFrames frames;
      const Followed out = follow(frames, before + close + "tail", piece);
      ASSERT_FALSE(out.tooLarge);
      ASSERT_EQ(out.passed.substr(0, before.size()), before);
      const std::string passedClose = out.passed.substr(before.size(), out.passed.size() - before.size() - 4);
      EXPECT_EQ(out.passed.substr(out.passed.size() - 4), "tail");
      if (c.answer == 0) {
        EXPECT_EQ(passedClose, close);
      } else {
        ASSERT_EQ(passedClose.size(), 8u);  // the code alone
        EXPECT_EQ(static_cast<unsigned char>(passedClose[1]), 0x82u);
        EXPECT_EQ(close_code_of(passedClose), c.answer);
      }
    }
  }
}

TEST(WsClientFrames, AMessageIsBoundedByItsWireBytesHoweverItIsFramed) {
  const std::uint64_t bound = 1000;
  const std::string compressed = RawWsClient::deflated("{}", 400);  // 2,000 bytes inflating to 2
  std::string manyFrames = RawWsClient::frame(0x41, "");           // compressed text, not final
  for (int i = 0; i < 200; ++i) manyFrames += RawWsClient::frame(0x00, "");
  manyFrames += RawWsClient::frame(0x80, RawWsClient::deflated("{}"));
  const std::string ping = RawWsClient::frame(0x89, std::string(125, 'p'));
  std::string withPings = RawWsClient::frame(0x01, std::string(400, 'a'));
  for (int i = 0; i < 10; ++i) withPings += ping;
  withPings += RawWsClient::frame(0x80, std::string(400, 'a'));
  struct Case {
    const char* label;
    std::string bytes;
    bool tooLarge;
  } cases[] = {
      {"compressed, one frame past the bound", RawWsClient::frame(0xC1, compressed), true},
      {"compressed, within the bound", RawWsClient::frame(0xC1, RawWsClient::deflated("{}", 150)), false},
      {"empty frames past the bound", manyFrames, true},
      {"pings between two frames count for nothing", withPings, false},
      {"each message counted apart", RawWsClient::frame(0x81, std::string(900, 'a')) + RawWsClient::frame(0x81, std::string(900, 'b')),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1 << 16}}) {
      SCOPED_TRACE(piece);
      WsClientFrames frames;
      frames.bound_message_bytes(bound);
      const Followed out = follow(frames, c.bytes, piece);
      EXPECT_EQ(out.tooLarge, c.tooLarge);
      if (!c.tooLarge) {
        EXPECT_EQ(out.passed, c.bytes);
      } else {
        // Refused on the frame header that passes the bound, before its payload.
        EXPECT_LE(out.passed.size(), bound + 14);
      }
    }
  }
  // Without a bound any message goes on.
  WsClientFrames unbounded;
  EXPECT_EQ(follow(unbounded, RawWsClient::frame(0xC1, compressed), 4096).passed, RawWsClient::frame(0xC1, compressed));
}

TEST(WsClientFrames, WhileBoundedOneScanEndsWithItsMessage) {
  // The next message waits until it is asked for: a bound lifted meanwhile
  // no longer holds for it.
  const std::string first = RawWsClient::frame(0x81, "token");
  const std::string second = RawWsClient::frame(0x81, std::string(5000, 'x'));
  std::string bytes = first + second;
  WsClientFrames frames;
  frames.bound_message_bytes(1000);
  auto verdict = frames.scan(bytes.data(), bytes.size());
  EXPECT_FALSE(verdict.tooLarge);
  EXPECT_EQ(verdict.passed, first.size());
  frames.bound_message_bytes(std::nullopt);
  verdict = frames.scan(bytes.data() + first.size(), second.size());
  EXPECT_FALSE(verdict.tooLarge);
  EXPECT_EQ(verdict.passed, second.size());
}

}  // namespace
}  // namespace quillon
