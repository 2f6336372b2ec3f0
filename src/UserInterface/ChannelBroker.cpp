/*
 * Runs the requests of each channel periodically and sends their replies to it. parseChannelConfig
 * makes one schedule per request and posts its start to the loop; there periodic_sender waits for
 * each due time and run_cycle has the request interpreted on a worker before sending the text.
 * Cancelling sets a flag at once and emits the signal later on the loop, so the coroutine tests
 * the flag after its waits and cycles. Schedules and lanes are each guarded by their own mutex.
 */
#include "UserInterface/ChannelBroker.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <cmath>
#include <thread>

#include "UserInterface/ChannelTiming.h"
#include "UserInterface/ClockWait.h"
#include "UserInterface/CredentialMask.h"
#include "UserInterface/RequestSettings.h"
#include "core/Logger.h"

namespace quillon {

namespace asio = boost::asio;

// hardware_concurrency may return 0 when the count is unknown; the floor of four covers that too.
std::size_t ChannelBroker::channelWorkerCount() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

void ChannelSchedule::cancel() {
  // Only the first call posts the signal; later ones find the flag set and return.
  if (cancelled_.exchange(true)) return;
  // The signal belongs to the loop's thread; keep this alive until it runs.
  auto self = shared_from_this();
  asio::post(loop_, [self] { self->signal_.emit(asio::cancellation_type::terminal); });
}

// Channels get a pool of their own only when a shared pool is given and channelWorkers is above
// zero. Otherwise lane_of returns null and run_cycle falls back to workers_.
ChannelBroker::ChannelBroker(InterpretInterface& managerIn, sendToChannelInterface* sendingInterfaceIn,
                             std::shared_ptr<Clock> clock, WorkerPool* workers,
                             std::size_t channelWorkers)
    : manager(managerIn),
      sendingInterface(sendingInterfaceIn),
      clock_(clock ? std::move(clock) : host_clock()),
      workers_(workers),
      channelWorkers_(workers && channelWorkers > 0 ? std::make_unique<WorkerPool>(channelWorkers) : nullptr) {}

ChannelBroker::~ChannelBroker() {
  {
    // The loop must not run our schedules any more by now (it may be gone).
    MutexLock lock(channelThreadsMutex_);
    for (auto& [name, schedules] : channelThreads_) {
      // Sets the flag only, since cancel() would post to the loop.
      for (auto& schedule : schedules) schedule->mark_cancelled();
    }
  }
  // Runs still on a worker end first; the lanes go before their pool.
  MutexLock lock(lanesMutex_);
  if (channelWorkers_) channelWorkers_->join();
  lanes_.clear();
  channelWorkers_.reset();
}

void ChannelBroker::stopChannelWorkers() {
  MutexLock lock(lanesMutex_);
  if (channelWorkers_) channelWorkers_->join();
}

std::shared_ptr<WorkerPool::Lane> ChannelBroker::lane_of(const std::string& channel) {
  MutexLock lock(lanesMutex_);
  if (!channelWorkers_) return nullptr;
  // The lane is made on first use and kept until the destructor, so a channel that is cleared and
  // configured again continues on the same one.
  auto& lane = lanes_[channel];
  if (!lane) lane = channelWorkers_->make_lane();
  return lane;
}

std::string ChannelBroker::channel_source(const std::string& channel) { return "channel " + channel; }

void ChannelBroker::deleteChannel(const std::string& channelToDelete) { clear_channel_threads(channelToDelete); }

void ChannelBroker::preInterpret(Request&) {}
void ChannelBroker::postInterpret(Request&) {}

void ChannelBroker::clear_channel_threads(const std::string& channel) {
  MutexLock lock(channelThreadsMutex_);
  auto it = channelThreads_.find(channel);
  if (it == channelThreads_.end()) return;
  for (auto& schedule : it->second) schedule->cancel();
  // The emptied entry stays in the map, so hasChannelEntry still answers true after deleteChannel.
  it->second.clear();
}

void ChannelBroker::parseChannelConfig(const Json& cfg, const std::string& channel) {
  // Comes before the checks below: a configuration they reject with an exception leaves the
  // channel with its former schedules cancelled.
  clear_channel_threads(channel);
  asio::io_context* loop = asyncloop();
  if (!loop) throw std::logic_error("channel loop is not set");
  if (!cfg.is_object()) throw std::invalid_argument(std::string("channel configuration is ") + cfg.type_name() + ", not an object");
  Json requests = Json::array();
  if (auto it = cfg.find("Requests"); it != cfg.end()) {
    if (!it->is_array()) throw std::invalid_argument(std::string("\"Requests\" must be a list, not ") + it->type_name());
    requests = *it;
  }
  std::vector<ChannelSchedulePtr> schedules;
  schedules.reserve(requests.size());
  for (const auto& request : requests) {
    auto schedule = std::make_shared<ChannelSchedule>(*loop);
    // Started from the loop itself: callers may be on any thread.
    asio::post(*loop, [this, loop, request, channel, schedule] {
      // A cancel that came before this handler ran is caught here, and the coroutine is never
      // started.
      if (schedule->cancelled()) return;
      asio::co_spawn(*loop, periodic_sender(request, channel, schedule),
                     asio::bind_cancellation_slot(schedule->slot(), asio::detached));
    });
    schedules.push_back(std::move(schedule));
  }
  MutexLock lock(channelThreadsMutex_);
  auto& entry = channelThreads_[channel];
  for (auto& old : entry) old->cancel();  // a parallel call may have added some meanwhile
  entry = std::move(schedules);
}

std::vector<ChannelSchedulePtr> ChannelBroker::channelSchedules(const std::string& channel) const {
  MutexLock lock(channelThreadsMutex_);
  auto it = channelThreads_.find(channel);
  if (it == channelThreads_.end()) return {};
  return it->second;
}

bool ChannelBroker::hasChannelEntry(const std::string& channel) const {
  MutexLock lock(channelThreadsMutex_);
  return channelThreads_.count(channel) > 0;
}

std::string ChannelBroker::run_request(const Json& request, const std::string& channel) {
  Request r(request, std::nullopt, true);
  r.failureSource = channel_source(channel);
  preInterpret(r);
  manager.interpret_Request(r);
  postInterpret(r);
  return r.get_response_to_send();
}

asio::awaitable<void> ChannelBroker::run_cycle(const Json& request, const std::string& channel) {
  // An empty channel costs no interpretation; periodic_sender still counts the cycle and keeps its
  // timing.
  if (!sendingInterface || sendingInterface->isEmpty(channel)) co_return;
  // The job owns its copy through the shared pointer, so it does not depend on this coroutine's
  // frame while it is on a worker.
  auto shared = std::make_shared<const Json>(request);
  auto job = [this, shared, channel] { return run_request(*shared, channel); };
  std::string text;
  if (auto lane = lane_of(channel)) {
    text = co_await WorkerPool::run_in(std::move(lane), std::move(job));
  } else {
    text = co_await WorkerPool::run_on(workers_, std::move(job));
  }
  if (!text.empty() && sendingInterface) co_await sendingInterface->send(std::move(text), channel);
}

// The parameters are taken by value because the coroutine outlives the posted handler that starts
// it.
asio::awaitable<void> ChannelBroker::periodic_sender(Json request, std::string channel, ChannelSchedulePtr schedule) {
  auto& log = request_logger();
  log.info("general", "perioduc sending");
  double period = 1.0;
  bool usable = true;
  try {
    period = channel_period(request);
  } catch (const std::exception& e) {
    log.repeatable_error(channel_source(channel), std::string("error getting interval ") + e.what(),
                         "error getting interval " + capped_log_text(escaped_text(e.what())));
    period = 1.0;
    // An object whose period cannot be read runs every second; anything else ends here without a
    // cycle.
    usable = request.is_object();
  }
  if (!usable) co_return;
  log.info("general", channel_period_text(period));

  auto startSync = channel_start_sync(request);
  if (!startSync) co_return;
  double now = 0;
  try {
    now = clock_->wall();
  } catch (const std::exception&) {
    co_return;
  }
  // Wall time only places the first run. From then on the steady clock counts, so setting the
  // host's clock does not move the later ones.
  double syncSleepTime = channel_first_wait(*startSync, now);
  log.info("general", capped_log_text(masked_text(request)), "syncSleep", syncSleepTime);
  if (!co_await wait_on(*clock_, syncSleepTime) || schedule->cancelled()) co_return;

  const double startTime = clock_->steady();
  bool overrunLogged = false;
  for (long long i = 1;; ++i) {
    try {
      co_await run_cycle(request, channel);
    } catch (const std::exception& e) {
      log.repeatable_error(channel_source(channel), std::string("Error periodic channel loop ") + e.what(),
                           "Error periodic channel loop " + capped_log_text(escaped_text(e.what())));
    } catch (...) {
      log.repeatable_error(channel_source(channel), "Error periodic channel loop",
                           "Error periodic channel loop unknown failure");
    }
    // Failed cycles count too, as the handlers above swallow their exceptions to keep the schedule
    // alive.
    schedule->cycles.fetch_add(1);
    if (schedule->cancelled()) co_return;
    // Due times come from the start and the count, never from the end of
    // the last cycle, so the grid does not drift. Runs that fell due while
    // this one ran are skipped: a slow request never queues up behind itself.
    const double now = clock_->steady();
    // With a start at 100, a period of 2 and the first cycle ending at 105, the quotient 2.5
    // rounds up to 3: the runs due at 102 and 104 are skipped and the next waits 1 s, until 106.
    // The small subtraction keeps a rounding error just above a whole number from skipping a run
    // that is due right now.
    const auto dueNow = static_cast<long long>(std::ceil((now - startTime) / period - 1e-9));
    if (dueNow > i) {
      if (!overrunLogged) {
        log.warning("Channel", shown_text(channel), "request overran its period of", period, "s; skipping",
                    dueNow - i, "run(s)");
        // Later overruns of this schedule still skip runs, but without a log line.
        overrunLogged = true;
      }
      i = dueNow;
    }
    double sleepTime = std::max(startTime + static_cast<double>(i) * period - now, 0.0);
    if (!co_await wait_on(*clock_, sleepTime) || schedule->cancelled()) co_return;
  }
}

}  // namespace quillon
