#pragma once
// The values of one record are made in one block of memory, freed when the
// last of them goes, instead of one allocation each: a record's values are
// made together and nearly always dropped together.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <memory_resource>

namespace quillon {

class ValueBlock {
 public:
  // Room for one value with its share of the block: the largest value class
  // with the counts and allocator of its shared pointer.
  static constexpr std::size_t kRoomPerValue = 224;
  // A reply of many empty items opens no larger block than this many
  // values need; values past it take their room as they come.
  static constexpr std::size_t kMaxOpeningValues = 256;

  explicit ValueBlock(std::size_t room) : resource_(std::max<std::size_t>(room, kRoomPerValue)) {}
  ValueBlock(const ValueBlock&) = delete;
  ValueBlock& operator=(const ValueBlock&) = delete;

  // Only the thread that holds the block's scope takes memory from it.
  void* allocate(std::size_t bytes, std::size_t align) {
    used_ += (bytes + align - 1) / align * align;
    return resource_.allocate(bytes, align);
  }
  std::size_t used() const noexcept { return used_; }

  // While a scope lives, make_value on its thread builds into the scope's
  // block; values made then keep the block alive, so they may outlive the
  // scope and their record. A scope opened for as many items as the last one
  // on its thread takes the room that one used (a thread reads one model,
  // nearly always in the same setup); any other takes room for `values`.
  // More values than that take more room from the heap.
  class Scope {
   public:
    explicit Scope(std::size_t values);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<ValueBlock> block_;
    const std::shared_ptr<ValueBlock>* previous_;
    std::size_t values_;
  };
  // The block of this thread's innermost scope, or null.
  static const std::shared_ptr<ValueBlock>* current();
  // The room a scope opened now on this thread for `values` items takes.
  static std::size_t opening_room(std::size_t values);

 private:
  std::pmr::monotonic_buffer_resource resource_;
  std::size_t used_ = 0;
};

// Takes memory from a block and keeps the block alive while it is used.
template <class T>
struct ValueBlockAllocator {
  using value_type = T;
  std::shared_ptr<ValueBlock> block;

  explicit ValueBlockAllocator(std::shared_ptr<ValueBlock> b) : block(std::move(b)) {}
  template <class U>
  ValueBlockAllocator(const ValueBlockAllocator<U>& other) : block(other.block) {}

  T* allocate(std::size_t n) { return static_cast<T*>(block->allocate(n * sizeof(T), alignof(T))); }
  // The block gives its memory back at once, when its last user has gone.
  void deallocate(T*, std::size_t) noexcept {}

  template <class U>
  bool operator==(const ValueBlockAllocator<U>& other) const noexcept {
    return block == other.block;
  }
};

}  // namespace quillon
