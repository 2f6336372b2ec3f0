#pragma once
// The channels of one transport: named sets of requests, each run again and
// again on a fixed grid through the dispatcher, its reply handed to the
// transport's sending interface while somebody listens. Every schedule runs
// as a coroutine on the transport's own loop; the requests themselves run
// on workers of the broker's own, in order on the channel's lane, so the
// loop and the transport's ordinary requests keep serving meanwhile; a lane
// gives its worker back after every request, so a slow channel never holds
// the workers from the others. A run that overruns its period skips the
// runs that fell due meanwhile.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/Request.h"
#include "UserInterface/WorkerPool.h"
#include "UserInterface/sendToChannelInterface.h"
#include "core/JsonText.h"
#include "core/Mutex.h"

namespace quillon {

// One running schedule; cancel() may be called from any thread.
class ChannelSchedule : public std::enable_shared_from_this<ChannelSchedule> {
 public:
  explicit ChannelSchedule(boost::asio::io_context& loop) : loop_(loop) {}
  void cancel();
  // Only marks it: for when the loop may be gone already.
  void mark_cancelled() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  // Cycles run so far (dispatched or skipped).
  std::atomic<long> cycles{0};

 private:
  boost::asio::io_context& loop_;
  boost::asio::cancellation_signal signal_;  // emitted on the loop only
  std::atomic<bool> cancelled_{false};
};
using ChannelSchedulePtr = std::shared_ptr<ChannelSchedule>;

class ChannelBroker {
 public:
  // The channel workers of a transport: sized to the machine, at least 4.
  static std::size_t channelWorkerCount();

  // `clock` nullptr: the host clock (wall time aligns a first run, steady
  // time is the grid of due times). `workers` nullptr:
  // requests run on the loop itself. With `channelWorkers` they run on that
  // many threads of the broker's own, one at a time per channel, so the
  // transport's pool stays for its clients; with 0 on `workers` (a pool
  // that serves nothing but the channels).
  ChannelBroker(InterpretInterface& manager, sendToChannelInterface* sendingInterface,
                std::shared_ptr<Clock> clock = nullptr, WorkerPool* workers = nullptr,
                std::size_t channelWorkers = 0);
  virtual ~ChannelBroker();
  ChannelBroker(const ChannelBroker&) = delete;
  ChannelBroker& operator=(const ChannelBroker&) = delete;

  virtual void deleteChannel(const std::string& channelToDelete);
  // Hooks around the dispatcher, run on the worker with the cycle's request.
  virtual void preInterpret(Request& r);
  virtual void postInterpret(Request& r);
  // One schedule: the start (period, alignment) and then its cycles, until
  // cancelled.
  virtual boost::asio::awaitable<void> periodic_sender(Json request, std::string channel,
                                                       ChannelSchedulePtr schedule);
  virtual void clear_channel_threads(const std::string& channel = "main");
  // Replaces the channel's schedules by one per entry of cfg["Requests"].
  // Throws when no loop is set, cfg is no object or "Requests" no list;
  // the old schedules are stopped by then.
  virtual void parseChannelConfig(const Json& cfg, const std::string& channel = "main");

  void setAsyncloop(boost::asio::io_context* loop) { asyncloop_.store(loop); }
  // Waits for the channel runs on workers. Call it once the loop has
  // stopped and before it is destroyed: a finished run hands its reply back
  // to the loop. The workers themselves go with the broker, after the loop.
  void stopChannelWorkers();
  boost::asio::io_context* asyncloop() const { return asyncloop_.load(); }
  // The running schedules of a channel (empty list when it has none).
  std::vector<ChannelSchedulePtr> channelSchedules(const std::string& channel) const;
  bool hasChannelEntry(const std::string& channel) const;

  InterpretInterface& manager;
  sendToChannelInterface* sendingInterface;

 protected:
  Clock& clock() { return *clock_; }
  // Runs one cycle's request of `channel` through the dispatcher and
  // returns its reply.
  std::string run_request(const Json& request, const std::string& channel);
  // Whom the channel's repeated failures are counted against in the log.
  static std::string channel_source(const std::string& channel);

 private:
  boost::asio::awaitable<void> run_cycle(const Json& request, const std::string& channel);
  // The channel's lane on the channel workers; nullptr runs inline.
  std::shared_ptr<WorkerPool::Lane> lane_of(const std::string& channel);

  std::shared_ptr<Clock> clock_;
  WorkerPool* workers_;
  std::unique_ptr<WorkerPool> channelWorkers_ QUILLON_GUARDED_BY(lanesMutex_);
  // Only the channel pool's own locks are taken under it (its join).
  Mutex lanesMutex_;
  std::map<std::string, std::shared_ptr<WorkerPool::Lane>> lanes_ QUILLON_GUARDED_BY(lanesMutex_);
  std::atomic<boost::asio::io_context*> asyncloop_{nullptr};
  // Only the schedules' own locks are taken under it (their cancel).
  mutable Mutex channelThreadsMutex_;
  std::map<std::string, std::vector<ChannelSchedulePtr>> channelThreads_ QUILLON_GUARDED_BY(channelThreadsMutex_);
};

}  // namespace quillon
