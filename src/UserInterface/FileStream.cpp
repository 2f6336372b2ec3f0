/*
 * Passes file chunks from producers to one transport through a queue under a mutex. Producers wait
 * for room and the transport for chunks on the same condition variable, so changes that may free
 * either side notify all waiters. The writer handles count themselves on the stream, and the last
 * one to go completes it.
 */
#include "UserInterface/FileStream.h"

namespace quillon {

void FileStream::append(std::string chunk) {
  {
    std::lock_guard lock(mutex_);
    // A complete stream takes no more chunks, so the count stays as it was at completion.
    if (ready_) return;
    pendingBytes_ += chunk.size();
    pending_.push_back(std::move(chunk));
    ++count_;
  }
  changed_.notify_all();
}

void FileStream::appendWhenRoom(std::string chunk) {
  {
    std::unique_lock lock(mutex_);
    // Room is checked before the chunk is added, so the queue may pass the limit by one chunk. A
    // chunk larger than the limit therefore still gets through and cannot wait for ever.
    changed_.wait(lock, [&] { return pendingBytes_ < kMaxWaitingBytes || ready_ || cancelled_; });
    if (ready_ || cancelled_) return;
    pendingBytes_ += chunk.size();
    pending_.push_back(std::move(chunk));
    ++count_;
  }
  changed_.notify_all();
}

void FileStream::setReady() {
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  changed_.notify_all();
}

bool FileStream::isReady() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

std::size_t FileStream::chunkCount() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void FileStream::setLength(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  length_ = bytes;
}

std::optional<std::uint64_t> FileStream::length() const {
  std::lock_guard lock(mutex_);
  return length_;
}

void FileStream::fail(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    if (ready_) return;  // complete already: nothing is cut short
    failure_ = std::move(reason);
    ready_ = true;
  }
  changed_.notify_all();
}

FileStream::Look FileStream::take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // Running out of time is no error: the look then has no chunks and is not ready, and the caller
  // may ask again. On a complete stream it returns at once.
  changed_.wait_for(lock, wait, [&] { return ready_ || !pending_.empty(); });
  Look look;
  look.ready = ready_;
  look.failure = failure_;
  look.chunks.reserve(pending_.size());
  for (auto& chunk : pending_) look.chunks.push_back(std::move(chunk));
  pending_.clear();
  pendingBytes_ = 0;
  lock.unlock();
  changed_.notify_all();  // a producer waiting for room
  return look;
}

void FileStream::cancel() {
  {
    // Clearing the queue and setting the flag releases a producer waiting for room, whose chunk is
    // then dropped.
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    pending_.clear();
    pendingBytes_ = 0;
  }
  changed_.notify_all();
}

bool FileStream::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void FileStream::producerStarted() {
  std::lock_guard lock(mutex_);
  ++producers_;
}

void FileStream::producerEnded() {
  {
    std::lock_guard lock(mutex_);
    if (producers_ > 0) --producers_;
    // Completion is final, so a handle for another producer must be copied before the last
    // existing one ends.
    if (producers_ == 0) ready_ = true;
  }
  changed_.notify_all();
}

int FileStream::producers() const {
  std::lock_guard lock(mutex_);
  return producers_;
}

FileWriter::FileWriter(std::shared_ptr<FileStream> stream) : stream_(std::move(stream)) {
  if (stream_) stream_->producerStarted();
}

FileWriter::FileWriter(const FileWriter& other) : stream_(other.stream_) {
  if (stream_) stream_->producerStarted();
}

FileWriter& FileWriter::operator=(const FileWriter& other) {
  if (this != &other) {
    // If both handles share one stream, the other's count keeps it above zero here, so the release
    // does not complete it.
    release();
    stream_ = other.stream_;
    if (stream_) stream_->producerStarted();
  }
  return *this;
}

// The count passes over with the pointer: the source is left empty and its destructor reports no
// end.
FileWriter::FileWriter(FileWriter&& other) noexcept : stream_(std::move(other.stream_)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    release();
    stream_ = std::move(other.stream_);
  }
  return *this;
}

FileWriter::~FileWriter() { release(); }

void FileWriter::release() {
  if (stream_) {
    stream_->producerEnded();
    stream_.reset();
  }
}

void FileWriter::write(std::string chunk) {
  if (stream_) stream_->appendWhenRoom(std::move(chunk));
}

void FileWriter::finish() {
  if (stream_) stream_->setReady();
}

void FileWriter::fail(const std::string& reason) {
  if (stream_) stream_->fail(reason);
}

// A handle without a stream counts as cancelled, so a producer that checks this stops instead of
// writing to nowhere.
bool FileWriter::cancelled() const { return !stream_ || stream_->cancelled(); }

}  // namespace quillon
