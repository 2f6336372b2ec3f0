#pragma once
// A WebSocket client that writes frames byte by byte as a test builds them
// (close frames with any code, compressed messages of any make-up), over a
// blocking socket with time limits. It may offer permessage-deflate and
// then inflates what the server compresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillon::test {

class RawWsClient {
 public:
  struct Frame {
    int opcode = -1;  // -1: the connection ended
    bool compressed = false;
    std::string payload;
  };

  explicit RawWsClient(int port, const std::string& bindAddress = {}, bool offerDeflate = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (!bindAddress.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind failed");
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) throw std::runtime_error("connect failed");
    std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    if (offerDeflate) upgrade += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
    send_raw(upgrade + "\r\n");
    std::size_t end = std::string::npos;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive_some(std::chrono::seconds(10))) throw std::runtime_error("no upgrade reply");
    }
    const std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused: " + head);
    deflate_ = head.find("permessage-deflate") != std::string::npos;
    if (deflate_ && inflateInit2(&inflater_, -MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  }
  ~RawWsClient() {
    if (deflate_) inflateEnd(&inflater_);
    ::close(fd_);
  }
  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;

  bool deflates() const { return deflate_; }

  // False once the server no longer takes bytes.
  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One masked frame: `first` is its first byte (FIN, RSV1, opcode).
  static std::string frame(unsigned char first, std::string_view payload) {
    std::string out(1, static_cast<char>(first));
    const std::uint64_t n = payload.size();
    if (n < 126) {
      out += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      out += static_cast<char>(0x80 | 126);
      for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
    } else {
      out += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
    }
    const char mask[4] = {0x1b, 0x2c, 0x3d, 0x4e};
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
  }

  // A close frame's payload: the code, then the reason's bytes.
  static std::string close_payload(unsigned code, std::string_view reason = {}) {
    std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    out += reason;
    return out;
  }

  // `text` as permessage-deflate sends it, behind `emptyBlocks` empty
  // stored blocks (5 bytes each, inflating to nothing).
  static std::string deflated(std::string_view text, std::size_t emptyBlocks = 0) {
    std::string out;
    out.reserve(emptyBlocks * 5 + text.size() + 16);
    for (std::size_t i = 0; i < emptyBlocks; ++i) out.append("\x00\x00\x00\xff\xff", 5);
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
    std::string input(text);
    char chunk[4096];
    z.next_in = reinterpret_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      ::deflate(&z, Z_SYNC_FLUSH);
      out.append(chunk, sizeof chunk - z.avail_out);
    } while (z.avail_out == 0);
    deflateEnd(&z);
    out.resize(out.size() - 4);  // the flush's 00 00 ff ff, which the receiver adds back
    return out;
  }

  // The next frame, or nothing when none comes within `limit`.
  std::optional<Frame> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto frame = take_frame()) return frame;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (!receive_some(left)) {
        if (ended_) return Frame{};
        return std::nullopt;
      }
    }
  }

  // The next text or binary message's text (inflated), or nothing; the
  // frames before it that are no message are skipped, a close ends the wait.
  std::optional<std::string> next_message(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (;;) {
      auto frame = next_frame(limit);
      if (!frame || frame->opcode == -1 || frame->opcode == 8) {
        last_ = frame;
        return std::nullopt;
      }
      if (frame->opcode == 1 || frame->opcode == 2) return frame->compressed ? inflated(frame->payload) : frame->payload;
    }
  }

  // The code of the server's close frame, 1005 for none; -1 when the
  // connection ended without one, or nothing came within `limit`.
  int close_code(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (;;) {
      std::optional<Frame> frame = last_ ? last_ : next_frame(limit);
      last_.reset();
      if (!frame || frame->opcode == -1) return -1;
      if (frame->opcode != 8) continue;
      if (frame->payload.size() < 2) return 1005;
      return (static_cast<unsigned char>(frame->payload[0]) << 8) | static_cast<unsigned char>(frame->payload[1]);
    }
  }

 private:
  bool receive_some(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    in_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // A whole frame from what has come in (server frames are not masked).
  std::optional<Frame> take_frame() {
    if (in_.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in_[i]); };
    std::uint64_t n = byte(1) & 0x7F;
    std::size_t at = 2;
    if (n == 126) {
      if (in_.size() < 4) return std::nullopt;
      n = (byte(2) << 8) | byte(3);
      at = 4;
    } else if (n == 127) {
      if (in_.size() < 10) return std::nullopt;
      n = 0;
      for (std::size_t i = 2; i < 10; ++i) n = (n << 8) | byte(i);
      at = 10;
    }
    if (in_.size() < at + n) return std::nullopt;
    Frame frame;
    frame.opcode = byte(0) & 0x0F;
    frame.compressed = (byte(0) & 0x40) != 0;
    frame.payload = in_.substr(at, n);
    in_.erase(0, at + n);
    return frame;
  }

  std::string inflated(const std::string& payload) {
    std::string input = payload + std::string("\x00\x00\xff\xff", 4);
    std::string out;
    char chunk[4096];
    inflater_.next_in = reinterpret_cast<Bytef*>(input.data());
    inflater_.avail_in = static_cast<uInt>(input.size());
    do {
      inflater_.next_out = reinterpret_cast<Bytef*>(chunk);
      inflater_.avail_out = sizeof chunk;
      if (inflate(&inflater_, Z_SYNC_FLUSH) < 0) throw std::runtime_error("the server's message does not inflate");
      out.append(chunk, sizeof chunk - inflater_.avail_out);
    } while (inflater_.avail_out == 0);
    return out;
  }

  int fd_ = -1;
  std::string in_;
  bool ended_ = false;
  bool deflate_ = false;
  z_stream inflater_{};
  std::optional<Frame> last_;
};

}  // namespace quillon::test
