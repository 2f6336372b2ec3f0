#pragma once
// Simulated time for channel schedules: waits are queued and fired in due
// order by the test, all on the test's own thread.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "UserInterface/Action.h"
#include "UserInterface/ChannelClock.h"
#include "UserInterface/Request.h"
#include "UserInterface/sendToChannelInterface.h"

namespace quillon::test {

class FakeChannelClock : public ChannelClock {
 public:
  explicit FakeChannelClock(double start) : t(start) {}
  double trusted_now() override { return t; }
  double now() override { return t; }

  boost::asio::awaitable<bool> wait(double seconds) override {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    if (seconds <= 0) {
      co_await asio::post(ex, asio::use_awaitable);
      co_return true;
    }
    auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
    auto fired = std::make_shared<bool>(false);
    pending.push_back(Pending{t + seconds, seq++, timer, fired});
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    pending.erase(std::remove_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.timer == timer; }),
                  pending.end());
    co_return *fired;
  }

  // Fires the earliest wait due no later than `limit`; false when none is.
  bool fire_next(double limit) {
    if (pending.empty()) return false;
    auto it = std::min_element(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
      return a.due < b.due || (a.due == b.due && a.seq < b.seq);
    });
    if (it->due > limit) return false;
    t = std::max(t, it->due);
    *it->fired = true;
    it->timer->cancel();
    pending.erase(it);
    return true;
  }

  // Runs the loop on this thread until simulated time would pass `limit`.
  void run_until(boost::asio::io_context& io, double limit) {
    for (;;) {
      io.restart();
      io.poll();
      if (!fire_next(limit)) break;
    }
    io.restart();
    io.poll();
    if (t < limit) t = limit;
  }

  double t;

 private:
  struct Pending {
    double due;
    long seq;
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::shared_ptr<bool> fired;
  };
  std::vector<Pending> pending;
  long seq = 0;
};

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
