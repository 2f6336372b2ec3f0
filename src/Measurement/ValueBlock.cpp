#include "Measurement/ValueBlock.h"

#include <algorithm>

namespace quillon {
namespace {
thread_local const std::shared_ptr<ValueBlock>* current_block = nullptr;
// The thread's last block: the values it was opened for and the room they
// took, with a little for the resource's own bookkeeping, so the next block
// for as many items holds its values in one piece and no more.
thread_local std::size_t last_values = 0;
thread_local std::size_t last_room = 0;
constexpr std::size_t kBookkeeping = 64;
}  // namespace

std::size_t ValueBlock::opening_room(std::size_t values) {
  if (values == last_values && last_room != 0) return last_room;
  return std::min(values, kMaxOpeningValues) * kRoomPerValue;
}

ValueBlock::Scope::Scope(std::size_t values)
    : block_(std::make_shared<ValueBlock>(opening_room(values))), previous_(current_block), values_(values) {
  current_block = &block_;
}

ValueBlock::Scope::~Scope() {
  current_block = previous_;
  if (block_->used() == 0) return;
  last_values = values_;
  last_room = block_->used() + kBookkeeping;
}

const std::shared_ptr<ValueBlock>* ValueBlock::current() { return current_block; }

}  // namespace quillon
