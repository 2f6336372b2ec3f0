#pragma once
// A connected TCP socket read and written by plain system calls on the
// calling thread, each wait bounded by the deadline set last (as a Beast
// stream's expiry): a connection thread needs no event loop of its own.
// Meets Asio's synchronous stream concepts, so Beast reads and writes it.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>

namespace quillon {

class DeadlineSocket {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes `descriptor` (a connected stream socket, already non-blocking, as
  // accept4 with SOCK_NONBLOCK gives it) and closes it at the end.
  explicit DeadlineSocket(int descriptor);
  ~DeadlineSocket();
  DeadlineSocket(const DeadlineSocket&) = delete;
  DeadlineSocket& operator=(const DeadlineSocket&) = delete;

  // Every later wait ends with beast::error::timeout once this has passed.
  void expires_after(Clock::duration limit) { deadline_ = Clock::now() + limit; }

  // From any thread: the current and every later wait end at once with
  // operation_aborted.
  void cancel();

  void shutdown_send();
  void close();
  // The descriptor, still owned by this socket (-1 once closed).
  int native_handle() const { return descriptor_; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, kMaxPieces> pieces{};
    return receive(pieces.data(), gather(buffers, pieces), ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, kMaxPieces> pieces{};
    return send(pieces.data(), gather(buffers, pieces), ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static constexpr std::size_t kMaxPieces = 16;

  // The first pieces of `buffers` (a partial transfer is allowed).
  template <class Buffers>
  static std::size_t gather(const Buffers& buffers, std::array<iovec, kMaxPieces>& pieces) {
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxPieces; ++it) {
      auto piece = boost::asio::buffer(*it);
      if (piece.size() == 0) continue;
      pieces[count].iov_base = const_cast<void*>(static_cast<const void*>(piece.data()));
      pieces[count].iov_len = piece.size();
      ++count;
    }
    return count;
  }

  std::size_t receive(iovec* pieces, std::size_t count, boost::system::error_code& ec);
  std::size_t send(const iovec* pieces, std::size_t count, boost::system::error_code& ec);
  // Waits until the socket is ready for `events` (poll's), the deadline
  // passes or a cancel comes: no error, timeout or operation_aborted.
  boost::system::error_code wait(short events);

  int descriptor_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::atomic<bool> cancelled_{false};
};

}  // namespace quillon
