#pragma once
// The protocol object of one instrument: one method per instrument command.
// Every public command runs inside the command wrapper: a failure is logged
// (counted per command, quieter after the fifth in a row) and the command
// yields no value; only Disconnected reaches the caller. Per-model classes
// replace the protected *_impl hooks, which throw on failure; the public
// wrappers stay the same so replacements are wrapped too.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Device/DeviceFileInterface.h"
#include "Device/FolderTreeAccess.h"
#include "Device/exceptions.h"
#include "Device/links/ConnectionInterface.h"
#include "Device/links/LogEnabler.h"
#include "Device/protocol/FramedReply.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "core/TextFields.h"

namespace quillon {

// The bands as sent (see Measurement/SpectrumBands.h), then the two hook
// answers.
struct SpectrumResult {
  std::string bandBytes;
  std::optional<double> fftSeparation;
  std::optional<bool> fft;
};

// The instrument's clock as it shows it (no time zone).
struct InstrumentTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Seconds since the epoch, reading the fields as UTC.
  long long seconds_since_epoch() const;
  bool operator==(const InstrumentTime&) const = default;
};

// The file being recorded: name, size, first cluster, entry offset.
struct CurrentFileData {
  std::string name, size, cluster, entryOffset;
};

// Header of a raw byte reply: position of its ';' (-1 when none) and the
// payload count (no value when the field is no whole number: countText).
struct ParsedHeader {
  long long position = -1;
  std::optional<long long> count;
  std::string countText;
};

struct ProtocolOptions {
  // The pauses between retries (1 s) and the wall time of the download
  // timing; null: the host clock.
  std::shared_ptr<Clock> clock;
  LoggerClass* log = nullptr;
  // Result letters of the vibration query for a type code; default: the
  // vibration result-letter map of that code.
  std::function<std::vector<std::string>(const std::string& type)> vibrationLetters;
  // The disk view's folder tree, consulted by the deletion.
  std::shared_ptr<FolderTreeAccess> folderTree;
  // Largest setup an instrument may announce before a buffer is sized from it.
  long long maxSetupLength = 4 * 1024 * 1024;
  // Longest wait for the next bytes of a file part: the link's time-out.
  std::chrono::milliseconds partReadTimeout{15000};
  // Longest whole setup read, however slow the link.
  std::chrono::milliseconds maxSetupReadTime{600000};
};

class connectionHelper : public DeviceFileInterface {
 public:
  // Reads the serial at once (`serial` stays empty when that fails);
  // Disconnected from the link fails the construction.
  explicit connectionHelper(std::shared_ptr<ConnectionInterface> connectionInterface,
                            std::shared_ptr<LogEnabler> logController = nullptr, ProtocolOptions options = {});
  ~connectionHelper() override;

  // Identification and status.
  bool clear_queue();
  bool set_measurement_active(bool turn_on = true);
  std::optional<std::string> get_serial() override;
  std::optional<std::string> getDeviceName();
  std::optional<std::string> getFirmware();
  std::optional<long long> getBattery();
  std::optional<long long> getMemorySize();
  std::optional<long long> getFreeMemory();
  std::optional<std::string> getIntegrationPeriod();
  std::optional<std::string> getSpectrumType();
  std::optional<std::string> get_status();
  std::optional<std::pair<std::string, std::string>> getSetupDisk();
  std::optional<std::pair<std::string, std::string>> getWorkingDisk();
  std::optional<InstrumentTime> getDeviceTime();

  // Measurement queries.
  std::optional<std::string> getValues();
  std::optional<std::string> getAveragedValues();
  std::optional<std::string> getGeneralValues();
  std::optional<std::string> readVibrations();
  std::optional<std::vector<long long>> get_rolling_times();
  std::optional<bool> isInVibrationsMode();
  std::optional<bool> isSpectrumFFT();
  std::optional<double> getFFTSeparation();
  std::optional<bool> isSpectrumInResponse(const std::string& reply);
  std::optional<SpectrumResult> read_spectrum(bool add_to_Log = true, int timeout = 5000,
                                              const std::string& command = "#3,A?;");
  // The band bytes of a spectrum reply (empty without a spectrum).
  std::optional<std::string> _read_spectrum(bool add_to_Log = true, int timeout = 5000,
                                            const std::string& command = "#3,A?;");
  // Also fed by the cloud relay: the command must be a spectrum request.
  std::optional<std::string> _read_spectrumBytes(bool add_to_Log = true, int timeout = 5000,
                                                 const std::string& command = "#3,A?;");

  // Setup transfer.
  std::optional<std::string> loadSetup(long long offset = 0, std::optional<long long> length = std::nullopt);
  std::optional<std::string> downloadSetup();
  std::optional<std::string> prepareSetupBytes(const std::string& setupBytes);
  void writeSetup(const std::string& setupBytes, bool overwrite = false);
  void _writeSetup(const std::string& setupBytes, const std::string& setupCommand);
  void applySetup(const std::string& setupName = "SETTINGS");

  // Disk and folders.
  ParsedHeader parse_first(const std::string& data, int dataCountId = -1);
  // The framing of a disk read's reply: its header up to the first ';'.
  HeaderDecoder counted_header(const std::string& command, int countField);
  // Also fed by the cloud relay: the command must be a folder read.
  std::optional<std::string> _readFolderData(const std::string& command);
  std::optional<std::string> readFolderData(int folderAddress, int offset, int length) override;
  std::optional<bool> changeWorkingFolder(long long folderAddress, long long diskAddress = 0);
  static std::string fat_command(const std::string& offset, const std::string& address = "5");
  std::optional<long long> read_fat_size(const std::string& offset);

  // Files.
  static std::string construct_load_file_command(const std::string& file_address, long long size,
                                                 long long current_size = 0);
  std::optional<std::string> _download_part(const std::string& command);
  std::optional<CurrentFileData> read_current_file_data(bool isWav = false);
  std::optional<std::string> read_current_RZLName();
  std::optional<std::string> read_current_WavName();
  std::optional<bool> deleteFile(const std::string& path);
  std::optional<bool> eraseDisk();

  void setFolderTree(std::shared_ptr<FolderTreeAccess> tree);
  // Consecutive failures of one command (0 when none).
  int error_count(const std::string& name) const;
  // Why the last command on this thread failed (or gave back an empty
  // part): the reason a caller names when a command gives back nothing.
  static std::string last_failure();
  // "link timed out after N s" when the last part read on this thread came
  // back short because the link fell silent; empty otherwise. A part read
  // that got nothing within the time-out fails with that text instead.
  static std::string last_part_timeout();
  // Counts a command or a round as under way while it lives, and notes when
  // the link was last used as it ends.
  class UnderWay {
   public:
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;
    ~UnderWay() {
      // Only a time: it orders nothing, so it is stored without a fence.
      helper_.lastCommandEnd_.store(helper_.options_.clock->steady(), std::memory_order_relaxed);
      --count_;
    }

   protected:
    UnderWay(connectionHelper& helper, std::atomic<int>& count) : helper_(helper), count_(count) { ++count_; }

   private:
    connectionHelper& helper_;
    std::atomic<int>& count_;
  };
  // Marks one polling round for its whole length, so transfers wait for its
  // end rather than slip in between two of its commands.
  class RoundUnderWay : UnderWay {
   public:
    explicit RoundUnderWay(connectionHelper& helper) : UnderWay(helper, helper.roundsRunning_) {}
  };
  // The instrument's next polling round is due `seconds` from now.
  void expect_round_in(double seconds);

  // A transfer's turn on the link between two polling rounds, held while it
  // reads one part or folder block; `seconds` is the link time that read may
  // take before the next round is due.
  struct TransferTurn {
    std::unique_lock<std::mutex> hold;
    double seconds;
  };
  // Longer than the pause between two commands of one polling round.
  static constexpr double kQuietBeforeTransfer = 0.03;
  // Kept free before a round is due, for the host's timing.
  static constexpr double kRoundMargin = 0.05;
  // The shortest turn worth taking before a round.
  static constexpr double kShortestTurn = 0.1;
  // How long a transfer read waits for a quiet link once its turn has come:
  // a link that is never quiet holds it back no longer.
  static constexpr double kLongestTurnWait = 1.0;
  // Waits, at most kLongestTurnWait once its turn has come, until no command
  // or round of this instrument has run for kQuietBeforeTransfer and the next
  // round is not due within the shortest turn: so the round ends within its
  // second. One transfer read at a time waits and reads.
  [[nodiscard]] TransferTurn wait_for_transfer_turn();

  // The download timing line of one part.
  static std::string download_speed_line(const std::string& name, std::size_t bytes, double seconds);
  static const std::string& setup_file_header();

  std::shared_ptr<ConnectionInterface> connectionInterface;
  std::shared_ptr<LogEnabler> logCondition;
  std::string type_;
  // Once named _ERROR_LOG_THRESHOLD.
  static constexpr int kErrorLogThreshold = 5;
  // Tries of one identification query before it gives up.
  static constexpr int kIdentifyTries = 10;
  std::optional<std::string> serial;

 protected:
  // Runs `body` as the command `name`: failures are counted and logged, the
  // result is no value (void commands: false); Disconnected passes through.
  template <class F>
  auto command(std::string_view name, F&& body) {
    const CommandUnderWay underWay(*this);
    last_failure_text().clear();
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      try {
        body();
        note_success(name);
        return true;
      } catch (const Disconnected&) {
        throw;
      } catch (const std::exception& e) {
        // A reply cut off by the instrument closing the link is its disconnect.
        if (connectionInterface) connectionInterface->throw_if_peer_closed();
        last_failure_text() = e.what();
        note_failure(name, e.what());
        return false;
      }
    } else {
      try {
        std::optional<R> result(body());
        note_success(name);
        return result;
      } catch (const Disconnected&) {
        throw;
      } catch (const std::exception& e) {
        // A reply cut off by the instrument closing the link is its disconnect.
        if (connectionInterface) connectionInterface->throw_if_peer_closed();
        last_failure_text() = e.what();
        note_failure(name, e.what());
        return std::optional<R>();
      }
    }
  }
  static std::string& part_timeout_text();
  static std::string& last_failure_text() {
    thread_local std::string text;
    return text;
  }
  // Runs `body` inside one transaction of the link, ended also on failure.
  template <class F>
  auto in_transaction(F&& body) {
    return quillon::in_transaction(*connectionInterface, std::forward<F>(body));
  }

  // Model hooks and command bodies; they throw on failure.
  virtual bool isInVibrationsMode_impl() { return false; }
  virtual bool isSpectrumFFT_impl() { return false; }
  virtual double getFFTSeparation_impl() { return 0.0; }
  virtual bool isSpectrumInResponse_impl(const std::string& reply);
  virtual std::vector<long long> get_rolling_times_impl() { return {}; }
  virtual std::string getValues_impl();
  virtual SpectrumResult read_spectrum_impl(bool add_to_Log, int timeout, const std::string& command);
  virtual void writeSetup_impl(const std::string& setupBytes, bool overwrite);
  virtual std::string readVibrations_impl();

  // A text query through read_singleStr with its defaults.
  std::string query(const std::string& commandText);
  void pause(std::chrono::milliseconds d);
  LoggerClass& log() const { return *options_.log; }

  ProtocolOptions options_;

 private:
  void note_success(std::string_view name);
  void note_failure(std::string_view name, const std::string& text);
  class CommandUnderWay : UnderWay {
   public:
    explicit CommandUnderWay(connectionHelper& helper) : UnderWay(helper, helper.commandsRunning_) {}
  };
  std::atomic<int> commandsRunning_{0};
  std::atomic<int> roundsRunning_{0};
  std::atomic<double> lastCommandEnd_{0.0};
  // On the protocol clock's steady time; 0: no round announced.
  std::atomic<double> nextRoundDue_{0.0};
  // Held by the transfer read whose turn it is (see wait_for_transfer_turn).
  std::mutex transferTurn_;

  mutable std::mutex counts_mutex_;
  std::map<std::string, int, std::less<>> error_counts_;  // guarded by counts_mutex_
  // The size of error_counts_, written under counts_mutex_: a success reads
  // it without the lock.
  std::atomic<int> failingCommands_{0};
};

// Python-like slice of the reply from `from` up to, not including, its last character.
std::string reply_value(const std::string& reply, std::size_t from);
// The character before the reply's closing ";"; std::out_of_range when shorter than two.
char before_close(const std::string& reply);
// Strict decimal whole number (optional sign); throws std::invalid_argument.
long long parse_whole_number(const std::string& text);
// The same for a calendar field; std::out_of_range beyond +-1,000,000.
int small_whole_number(const std::string& text);

}  // namespace quillon
