#pragma once
// The chunks of a streamed file reply, shared by the action's producer
// (often a thread of its own) and the transport that sends them. A chunk is
// released as soon as the transport takes it, so a large file never sits
// whole in memory.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

class FileStream {
 public:
  // Bytes a producer may have waiting before its next write waits for the
  // transport: a fast producer (a copy on disk) never fills memory.
  static constexpr std::size_t kMaxWaitingBytes = 2 * 1024 * 1024;

  void append(std::string chunk);
  // The same, once fewer than kMaxWaitingBytes wait (or the receiver is
  // gone, or the file complete). Only producers off the transport's thread.
  void appendWhenRoom(std::string chunk);
  // Complete: no chunk follows. Wakes a waiting transport.
  void setReady();
  bool isReady() const;
  // Chunks appended so far (taken ones included).
  std::size_t chunkCount() const;

  // The file's whole length, when known before the first byte: the
  // transport announces it, so a reply cut short shows as truncated.
  void setLength(std::uint64_t bytes);
  std::optional<std::uint64_t> length() const;

  // The producer failed: the file is complete as it stands, and the
  // transport ends the reply at once, telling the failure where it can.
  void fail(std::string reason);

  struct Look {
    std::vector<std::string> chunks;     // in file order
    bool ready = false;                  // noted before the chunks were taken
    std::optional<std::string> failure;  // with ready: the producer failed
  };
  // Waits up to `wait` until a chunk is waiting or the file is complete,
  // then hands over every chunk not yet taken. `ready` is read before the
  // chunks, so a ready look carries every chunk appended before setReady.
  Look take(std::chrono::milliseconds wait);

  // The receiver is gone: producers may stop early.
  void cancel();
  bool cancelled() const;

  // Producer handles (see FileWriter). When the last one ends the stream
  // is complete, whatever its producer did.
  void producerStarted();
  void producerEnded();
  int producers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pending_;
  std::size_t pendingBytes_ = 0;
  std::size_t count_ = 0;
  bool ready_ = false;
  std::optional<std::string> failure_;
  std::optional<std::uint64_t> length_;
  bool cancelled_ = false;
  int producers_ = 0;
};

// A producer's handle on a file reply. Whichever way the producer ends
// (finish, failure, thread end), the reply is marked complete once the
// last writer is gone, so the transport never waits for ever.
class FileWriter {
 public:
  FileWriter() = default;
  explicit FileWriter(std::shared_ptr<FileStream> stream);
  FileWriter(const FileWriter& other);
  FileWriter& operator=(const FileWriter& other);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  ~FileWriter();

  // Waits while the transport is behind by kMaxWaitingBytes.
  void write(std::string chunk);
  // Marks the file complete; later writes are dropped.
  void finish();
  // Marks the file failed (and complete): the transport ends it at once.
  void fail(const std::string& reason);
  // True when the receiver is gone.
  bool cancelled() const;

 private:
  void release();
  std::shared_ptr<FileStream> stream_;
};

}  // namespace quillon
