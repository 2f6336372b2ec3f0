#pragma once
// The frames a WebSocket client sends, followed as their bytes pass on to
// Beast: the bytes a message takes on the wire (compressed or split into
// many frames, its inflated size says nothing of them), and its close frame,
// which is mended where RFC 6455 forbids it so that Beast's echo carries the
// RFC's answer (a code it does not define: 1002; a reason that is not UTF-8:
// 1007). Beast itself echoes any code from 3000 up and answers a bad reason
// with 1002.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quillon {

class WsClientFrames {
 public:
  struct Verdict {
    // Bytes from the start that may go on; the rest waits: the start of a
    // close frame not yet whole, or, while a bound is set, what follows the
    // end of a message (the next message is judged when Beast reads it, so
    // a bound lifted meanwhile holds for it no longer).
    std::size_t passed = 0;
    // Where the bytes end now: a mended close frame is shorter.
    std::size_t end = 0;
    // A message passed the bound on its wire bytes.
    bool tooLarge = false;
  };

  // Wire bytes one message may take (headers and payload of its frames);
  // nothing: any.
  void bound_message_bytes(std::optional<std::uint64_t> bound) { bound_ = bound; }

  // Follows `bytes`, the next `size` bytes from the client after those
  // passed before (and after what the last call kept waiting). A close
  // frame is mended in place.
  Verdict scan(char* bytes, std::size_t size);

  // The longest close frame: a 2-byte header, the mask and 125 bytes.
  static constexpr std::size_t kLongestClose = 2 + 4 + 125;

 private:
  // Mends the close frame of `length` bytes at `frame` (whole, masked);
  // returns its new length.
  static std::size_t mend_close(char* frame, std::size_t length);

  std::optional<std::uint64_t> bound_;
  // The header being read across calls (at most 14 bytes).
  unsigned char header_[14] = {};
  std::size_t headerHave_ = 0;
  std::uint64_t payloadLeft_ = 0;
  // The frame being passed is a message's last.
  bool endsMessage_ = false;
  std::uint64_t messageBytes_ = 0;
};

}  // namespace quillon
