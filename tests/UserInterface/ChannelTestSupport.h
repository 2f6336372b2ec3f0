#pragma once
// Channel schedules on virtual time: their waits are fired in due order by
// the test, all on the test's own thread.
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "UserInterface/Action.h"
#include "UserInterface/Request.h"
#include "UserInterface/sendToChannelInterface.h"
#include "support/FakeClock.h"

namespace quillon::test {

// Runs the loop on this thread, firing the schedules' waits in due order,
// until virtual time would pass `limit`.
inline void run_until(FakeClock& clock, boost::asio::io_context& io, double limit) {
  for (;;) {
    io.restart();
    io.poll();
    if (!clock.fire_next(limit)) break;
  }
  io.restart();
  io.poll();
  if (clock.steady() < limit) clock.set(limit);
}

// Records every run with the time it ran at; optionally takes time.
class RecordingAction : public Action {
 public:
  RecordingAction(std::string command, std::function<double()> now) : now_(std::move(now)) { name = std::move(command); }
  void execute(Request& request, const ActionArgs&) override {
    runs.push_back(now_());
    if (cost) cost(runs.size());
    request.add_to_Response(Json{{"Response", Json{{"run", runs.size()}}}});
  }
  std::vector<double> runs;
  std::function<void(std::size_t run)> cost;

 private:
  std::function<double()> now_;
};

// A sending interface that keeps what it got.
class RecordingSender : public sendToChannelInterface {
 public:
  boost::asio::awaitable<void> send(std::string data, std::string channel) override {
    ++sends;
    if (failNext) {
      failNext = false;
      throw std::runtime_error("send failed");
    }
    sent.emplace_back(std::move(channel), std::move(data));
    co_return;
  }
  bool isEmpty(const std::string&) override {
    ++emptyChecks;
    return !listening;
  }
  bool listening = true;
  bool failNext = false;
  int sends = 0;
  int emptyChecks = 0;
  std::vector<std::pair<std::string, std::string>> sent;
};

}  // namespace quillon::test
