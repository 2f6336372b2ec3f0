#include "sim/InProcessLink.h"

#include <stdexcept>

#include "Device/exceptions.h"

namespace quillon::sim {

InProcessLink::InProcessLink(std::shared_ptr<Instrument> instrument, int bufferSize)
    : ConnectionInterface(4000, bufferSize), instrument_(std::move(instrument)) {}

void InProcessLink::write(std::string_view command, int, bool) {
  if (!lock_.held_by_this_thread()) throw std::runtime_error("write without begin_transaction");
  if (dropped_) throw Disconnected();
  input_.append(command);
  delivered_ = false;
  for (const auto& cmd : instrument_->frame(input_)) {
    ReplyPlan plan = instrument_->plan(cmd);
    if (plan.silent) continue;
    if (plan.pieceSize > 0) {
      for (std::size_t i = plan.pieceSize; i < plan.reply.size(); i += plan.pieceSize) pieces_.push_back(output_.size() + i);
    }
    output_ += plan.reply;
    if (plan.drop) dropped_ = true;
  }
}

std::string InProcessLink::read(int) {
  if (!lock_.held_by_this_thread()) throw std::runtime_error("read without begin_transaction");
  if (output_.empty()) {
    if (dropped_) throw Disconnected();
    // After a reply the instrument closes with an empty packet; before any
    // reply, silence is a time-out.
    if (delivered_) return {};
    throw TimeoutError("read timeout");
  }
  delivered_ = true;
  std::size_t n = std::min<std::size_t>(output_.size(), static_cast<std::size_t>(bufferSize));
  if (!pieces_.empty() && pieces_.front() < n) n = pieces_.front();
  std::string chunk = output_.substr(0, n);
  output_.erase(0, n);
  std::vector<std::size_t> rest;
  for (auto b : pieces_)
    if (b > n) rest.push_back(b - n);
  pieces_ = rest;
  return chunk;
}

void InProcessLink::clear_queue() {
  output_.clear();
  pieces_.clear();
}

}  // namespace quillon::sim
