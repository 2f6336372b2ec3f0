#include "Device/protocol/connectionHelper.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <thread>

#include "Device/links/ReplyLimits.h"
#include "Device/protocol/CommandNames.h"
#include "Device/protocol/FramedReply.h"
#include "Measurement/MeasurementMapFactory.h"
#include "Measurement/SpectrumBands.h"
#include "core/FixedDecimals.h"
#include "core/Numbers.h"

namespace quillon {

namespace {

std::shared_ptr<LogEnabler> shared_default_switch() {
  static auto one = std::make_shared<LogEnabler>();
  return one;
}

// A relayed command must be one command of the expected kind: its prefix,
// a single closing ';' and no control characters.
bool single_command_with_prefix(const std::string& command, std::initializer_list<std::string_view> prefixes) {
  bool prefix_ok = false;
  for (auto p : prefixes) prefix_ok = prefix_ok || command.starts_with(p);
  if (!prefix_ok || command.empty() || command.back() != ';') return false;
  if (command.find(';') != command.size() - 1) return false;
  for (unsigned char c : command) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string escape_visible(const std::string& text) {
  std::string out;
  char buf[8];
  for (unsigned char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out;
}

long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool valid_date_time(const InstrumentTime& t) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1) return false;
  int dim = days[t.month - 1];
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  if (t.month == 2 && leap) dim = 29;
  return t.day <= dim && t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 &&
         t.second < 60;
}

unsigned char byte_at(const std::string& s, std::size_t i) { return static_cast<unsigned char>(s.at(i)); }

// "spectrum: [l1, l2, ...]" of a spectrum reply's band bytes: each level
// from its count of hundredths, written in place into room for the longest.
void make_spectrum_line(std::string& out, std::string_view bands) {
  static constexpr std::string_view kHead = "spectrum: [";
  const std::size_t start = out.size();
  out.resize(start + kHead.size() + (kMaxHundredthsText + 2) * (bands.size() / 2) + 1);
  char* at = std::copy(kHead.begin(), kHead.end(), out.data() + start);
  for (std::size_t i = 0; i + 1 < bands.size(); i += 2) {
    if (i != 0) {
      *at++ = ',';
      *at++ = ' ';
    }
    at = write_hundredths(at, spectrum_band_hundredths(bands, i));
  }
  *at++ = ']';
  out.resize(static_cast<std::size_t>(at - out.data()));
}

}  // namespace

long long InstrumentTime::seconds_since_epoch() const {
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL + hour * 3600LL +
         minute * 60LL + second;
}

std::string reply_value(const std::string& reply, std::size_t from) {
  if (reply.size() < from + 1) return {};
  return reply.substr(from, reply.size() - 1 - from);
}

char before_close(const std::string& reply) {
  if (reply.size() < 2) throw std::out_of_range("reply too short: " + reply);
  return reply[reply.size() - 2];
}

long long parse_whole_number(const std::string& text) {
  long long value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || ptr != last || first == last)
    throw std::invalid_argument("invalid literal for int(): '" + text + "'");
  return value;
}

int small_whole_number(const std::string& text) {
  const long long value = parse_whole_number(text);
  if (value < -1000000 || value > 1000000) throw std::out_of_range("number out of range: " + text);
  return static_cast<int>(value);
}

const std::string& connectionHelper::setup_file_header() {
  static const std::string header = [] {
    std::string h = "Ostrel";
    h += std::string("\x1A\x00\x20\x00\x31", 5);
    h += std::string(21, '\0');
    return h;
  }();
  return header;
}

connectionHelper::connectionHelper(std::shared_ptr<ConnectionInterface> link, std::shared_ptr<LogEnabler> logController,
                                   ProtocolOptions options)
    : connectionInterface(std::move(link)),
      logCondition(logController ? std::move(logController) : shared_default_switch()),
      options_(std::move(options)) {
  if (!connectionInterface) throw std::invalid_argument("protocol object needs a link");
  if (!options_.clock) options_.clock = host_clock();
  if (!options_.log) options_.log = &logger();
  if (!options_.vibrationLetters) {
    options_.vibrationLetters = [](const std::string& type) {
      return MeasurementMapFactory::create(type, true)->letters();
    };
  }
  serial = get_serial();
}

connectionHelper::~connectionHelper() {
  // The disk view's tree of this instrument would outlive it otherwise.
  if (options_.folderTree && serial) options_.folderTree->forget(*serial, *this);
}

void connectionHelper::setFolderTree(std::shared_ptr<FolderTreeAccess> tree) { options_.folderTree = std::move(tree); }

std::string& connectionHelper::part_timeout_text() {
  thread_local std::string text;
  return text;
}

std::string connectionHelper::last_part_timeout() { return part_timeout_text(); }

std::string connectionHelper::last_failure() {
  const std::string& text = last_failure_text();
  return text.empty() ? "the instrument sent nothing" : text;
}

int connectionHelper::error_count(const std::string& name) const {
  std::lock_guard lock(counts_mutex_);
  auto it = error_counts_.find(name);
  return it == error_counts_.end() ? 0 : it->second;
}

void connectionHelper::note_success(std::string_view name) {
  // The usual case, every command of every round: nothing is failing.
  if (failingCommands_.load() == 0) return;
  int removed = 0;
  {
    std::lock_guard lock(counts_mutex_);
    auto it = error_counts_.find(name);
    if (it == error_counts_.end()) return;
    removed = it->second;
    error_counts_.erase(it);
    failingCommands_.store(static_cast<int>(error_counts_.size()));
  }
  if (removed > 1) {
    log().warning("Method '" + std::string(name) + "' recovered after " + std::to_string(removed) + " consecutive failures");
  }
}

void connectionHelper::note_failure(std::string_view name, const std::string& text) {
  int count;
  {
    std::lock_guard lock(counts_mutex_);
    auto it = error_counts_.find(name);
    if (it == error_counts_.end()) it = error_counts_.emplace(std::string(name), 0).first;
    count = ++it->second;
    failingCommands_.store(static_cast<int>(error_counts_.size()));
  }
  if (count == 1) {
    log().error("Exception in method '" + std::string(name) + "': " + text);
  } else if (count == kErrorLogThreshold) {
    log().warning("Method '" + std::string(name) + "' failed " + std::to_string(count) + " times, suppressing further errors to DEBUG");
  } else {
    log().debug("Exception in method '" + std::string(name) + "': " + text + " (repeated " + std::to_string(count) + "x)");
  }
}

std::string connectionHelper::query(const std::string& commandText) { return connectionInterface->read_singleStr(commandText); }

void connectionHelper::pause(std::chrono::milliseconds d) { options_.clock->sleep(d); }

// ---- identification and status ----

bool connectionHelper::clear_queue() {
  return command("clear_queue", [&] { connectionInterface->clear_queue(); });
}

bool connectionHelper::set_measurement_active(bool turn_on) {
  return command("set_measurement_active", [&] {
    in_transaction([&] {
      const std::string cmd = turn_on ? "#1,S1;" : "#1,S0;";
      connectionInterface->write(cmd, connectionInterface->defaultTimeout);
      connectionInterface->write(cmd, connectionInterface->defaultTimeout);
    });
  });
}

std::optional<std::string> connectionHelper::get_serial() {
  return command("get_serial", [&]() -> std::string {
    // Up to 10 tries, like the type queries: an instrument that answers "?"
    // or another item for ever is refused, not waited for.
    for (int attempt = 0; attempt < kIdentifyTries; ++attempt) {
      std::string reply = query("#1,N?;");
      if (reply.starts_with("#1,N")) {
        std::string value = reply_value(reply, 4);
        if (value != "?") return value;
      } else {
        clear_queue();
      }
      pause(std::chrono::seconds(1));
    }
    throw std::runtime_error("no serial number after " + std::to_string(kIdentifyTries) + " tries");
  });
}

std::optional<std::string> connectionHelper::getDeviceName() {
  std::optional<std::string> name;
  bool garbled = false;
  std::string whole;
  auto ran = command("getDeviceName", [&] {
    whole = query("#7,UN;");
    std::string value = reply_value(whole, 6);
    bool bad = false;
    for (unsigned char c : value) bad = bad || c == '#' || c < 32;
    if (!value.empty() && bad) garbled = true;
    else name = value;
  });
  if (!ran) return std::nullopt;
  if (garbled) {
    log().warning("getDeviceName: garbled response detected: '" + escape_visible(whole) + "'");
    return std::nullopt;
  }
  return name;
}

std::optional<std::string> connectionHelper::getFirmware() {
  return command("getFirmware", [&] { return reply_value(query("#1,W?;"), 4); });
}

std::optional<long long> connectionHelper::getBattery() {
  return command("getBattery", [&] {
    std::string value = reply_value(query("#7,BS;"), 6);
    return parse_whole_number(value.substr(0, value.find(',')));
  });
}

std::optional<long long> connectionHelper::getMemorySize() {
  return command("getMemorySize", [&] { return parse_whole_number(reply_value(query("#7,NS;"), 6)); });
}

std::optional<long long> connectionHelper::getFreeMemory() {
  return command("getFreeMemory", [&] { return parse_whole_number(reply_value(query("#7,NF;"), 6)); });
}

std::optional<std::string> connectionHelper::getIntegrationPeriod() {
  return command("getIntegrationPeriod", [&] { return reply_value(query("#1,D?;"), 4); });
}

std::optional<std::string> connectionHelper::getSpectrumType() {
  return command("getSpectrumType", [&] { return reply_value(query("#1,M?;"), 4); });
}

std::optional<std::string> connectionHelper::get_status() {
  return command("get_status", [&]() -> std::string {
    std::string reply = query("#1,S?;");
    if (reply.size() >= 2 && reply[reply.size() - 2] == '?') return "0";
    return reply_value(reply, 4);
  });
}

namespace {
std::pair<std::string, std::string> disk_fields(const std::string& reply) {
  auto fields = split_fields(reply);
  if (fields.size() < 4) throw std::runtime_error("disk reply has too few fields: " + reply);
  return {fields[2], fields[3]};
}
}  // namespace

std::optional<std::pair<std::string, std::string>> connectionHelper::getSetupDisk() {
  return command("getSetupDisk", [&] { return disk_fields(query("#D,s,?;")); });
}

std::optional<std::pair<std::string, std::string>> connectionHelper::getWorkingDisk() {
  return command("getWorkingDisk", [&] { return disk_fields(query("#D,d,?;")); });
}

std::optional<InstrumentTime> connectionHelper::getDeviceTime() {
  return command("getDeviceTime", [&] {
    auto fields = split_fields(query("#7,RT;"));
    if (fields.size() < 8) throw std::runtime_error("clock reply has too few fields");
    std::vector<std::string> six(fields.begin() + 2, fields.begin() + 8);
    if (!six.back().empty() && six.back().back() == ';') six.back().pop_back();
    InstrumentTime t;
    t.hour = small_whole_number(six[0]);
    t.minute = small_whole_number(six[1]);
    t.second = small_whole_number(six[2]);
    t.day = small_whole_number(six[3]);
    t.month = small_whole_number(six[4]);
    t.year = small_whole_number(six[5]);
    if (!valid_date_time(t)) throw std::runtime_error("instrument clock holds no valid date");
    return t;
  });
}

// ---- measurement queries ----

std::string connectionHelper::getValues_impl() {
  // Built once: a command this long would be a new string every second.
  static const std::string kCommand = "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;";
  return query(kCommand);
}

std::optional<std::string> connectionHelper::getValues() {
  return command("getValues", [&] { return getValues_impl(); });
}

std::optional<std::string> connectionHelper::getAveragedValues() {
  static const std::string kCommand = "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;";
  return command("getAveragedValues", [&] { return query(kCommand); });
}

std::optional<std::string> connectionHelper::getGeneralValues() {
  return command("getGeneralValues", [&] { return query("#1;"); });
}

std::string connectionHelper::readVibrations_impl() {
  std::string cmd = "#2,";
  for (const auto& letter : options_.vibrationLetters(type_)) cmd += letter + ",";
  cmd += "?;";
  return query(cmd);
}

std::optional<std::string> connectionHelper::readVibrations() {
  auto mode = isInVibrationsMode();
  if (!mode || !*mode) return std::nullopt;
  return command("readVibrations", [&] { return readVibrations_impl(); });
}

std::optional<std::vector<long long>> connectionHelper::get_rolling_times() {
  return command("get_rolling_times", [&] { return get_rolling_times_impl(); });
}

std::optional<bool> connectionHelper::isInVibrationsMode() {
  return command("isInVibrationsMode", [&] { return isInVibrationsMode_impl(); });
}

std::optional<bool> connectionHelper::isSpectrumFFT() {
  return command("isSpectrumFFT", [&] { return isSpectrumFFT_impl(); });
}

std::optional<double> connectionHelper::getFFTSeparation() {
  return command("getFFTSeparation", [&] { return getFFTSeparation_impl(); });
}

bool connectionHelper::isSpectrumInResponse_impl(const std::string& reply) {
  const unsigned char marker = byte_at(reply, 3);
  return marker == 32 || marker == 0;
}

std::optional<bool> connectionHelper::isSpectrumInResponse(const std::string& reply) {
  return command("isSpectrumInResponse", [&] { return isSpectrumInResponse_impl(reply); });
}

std::optional<std::string> connectionHelper::_read_spectrumBytes(bool add_to_Log, int timeout, const std::string& cmd) {
  return command("_read_spectrumBytes", [&] {
    if (!single_command_with_prefix(cmd, {"#3;", "#3,"})) throw std::runtime_error("not a spectrum command: " + cmd);
    return in_transaction([&] {
      auto& link = *connectionInterface;
      // "#3;", the marker, then the count of value bytes in bytes 4 and 5; a
      // reply of another group, or one without spectrum, ends at once.
      auto decode = [&](const std::string& bytes) -> std::optional<ReplyHeader> {
        if (bytes.size() < 3) return std::nullopt;
        if (bytes.compare(0, 3, "#3;") != 0) return ReplyHeader{bytes.size(), 0};
        if (bytes.size() < 4) return std::nullopt;
        auto in_response = isSpectrumInResponse(bytes);
        if (!in_response || !*in_response) {
          log().warning("(no spectrum)");
          return ReplyHeader{bytes.size(), 0};
        }
        if (bytes.size() < 6) return std::nullopt;
        return ReplyHeader{6, byte_at(bytes, 4) + 256LL * byte_at(bytes, 5)};
      };
      link.write(cmd, link.defaultTimeout, add_to_Log);
      FrameLimits limits;
      limits.headerBytes = kSpectrumReplyLimit;
      limits.headerTimeoutMs = timeout;
      limits.payloadTimeoutMs = 1000;
      limits.emptyChunks = 3;
      FramedReply reply = read_framed_reply(link, cmd, limits, decode, [&](const ReplyHeader& header) {
        if (header.length != 6) return;
        log().info("readWrite", "data[4]: " + std::to_string(header.count % 256) +
                                    ", data[5]: " + std::to_string(header.count / 256));
      });
      if (reply.end == FramedReply::End::Silent) throw std::runtime_error("spectrum read: no data");
      if (reply.end == FramedReply::End::TimedOut) throw TimeoutError(reply.timeout);
      if (reply.header->length == 6 && reply.payload_size() > static_cast<std::size_t>(reply.header->count))
        throw std::runtime_error("spectrum reply longer than announced");
      return std::move(reply.bytes);
    });
  });
}

std::optional<std::string> connectionHelper::_read_spectrum(bool add_to_Log, int timeout, const std::string& cmd) {
  return command("_read_spectrum", [&] {
    auto bytes = _read_spectrumBytes(add_to_Log, timeout, cmd);
    if (!bytes) throw std::runtime_error("no spectrum reply");
    std::string& reply = *bytes;
    if (reply.compare(0, 3, "#3;") != 0) return std::string();
    auto in_response = isSpectrumInResponse(reply);
    if (!in_response || !*in_response) {
      log().warning("(no spectrum)");
      return std::string();
    }
    if (reply.size() < 6 || (reply.size() - 6) % 2 != 0) throw std::runtime_error("odd number of spectrum bytes");
    // The bands stay bytes: the record decodes them on the thread that makes it.
    reply.erase(0, 6);
    // The log's thread writes the levels out from the same bytes.
    if (add_to_Log && log().category_enabled("readWrite"))
      log().write_made_later(LoggerClass::Level::Info, make_spectrum_line, reply);
    return std::move(reply);
  });
}

SpectrumResult connectionHelper::read_spectrum_impl(bool add_to_Log, int timeout, const std::string& cmd) {
  auto bands = _read_spectrum(add_to_Log, timeout, cmd);
  if (!bands) throw std::runtime_error("spectrum not read");
  SpectrumResult result;
  result.bandBytes = std::move(*bands);
  result.fftSeparation = getFFTSeparation();
  result.fft = isSpectrumFFT();
  return result;
}

std::optional<SpectrumResult> connectionHelper::read_spectrum(bool add_to_Log, int timeout, const std::string& cmd) {
  return command("read_spectrum", [&] { return read_spectrum_impl(add_to_Log, timeout, cmd); });
}

// ---- setup transfer ----

std::optional<std::string> connectionHelper::loadSetup(long long offset, std::optional<long long> length) {
  return command("loadSetup", [&] {
    return in_transaction([&] {
      auto& link = *connectionInterface;
      std::string buffer;
      long long setupLength;
      if (!length || *length == 0) {
        log().info("general", "loadSetup: querying setup length with #4,4,?;");
        link.write("#4,4,?;", link.defaultTimeout);
        std::string reply = link.read(5000);
        if (reply.empty()) throw std::runtime_error("loadSetup: no response to setup length query");
        log().info("general", "loadSetup: length response: " + reply.substr(0, 50));
        auto items = split_fields(reply.substr(0, reply.size() - 1));
        if (items.size() < 3) throw std::runtime_error("loadSetup: length reply has too few items");
        setupLength = parse_whole_number(items[2]);
      } else {
        setupLength = *length;
      }
      if (offset < 0 || setupLength < 0 || setupLength > options_.maxSetupLength) {
        throw std::runtime_error("loadSetup: setup length " + std::to_string(setupLength) + " out of range");
      }
      const long long chunkTimeout = std::max(10000LL, 10000 + 1000 * (setupLength / 1024));
      log().info("general", "loadSetup: downloading " + std::to_string(setupLength) + " bytes from offset " +
                                std::to_string(offset) + " (chunk timeout=" + std::to_string(chunkTimeout) + "ms)");
      // The chunk time-out grows with the length; the whole read is bounded
      // too: twice the time the link needs (10 s at least), at most
      // maxSetupReadTime, so a trickling peer cannot hold the link for an hour.
      const double rate = std::max(1.0, link.nominal_bytes_per_second());
      const auto wholeRead = std::min<long long>(
          options_.maxSetupReadTime.count(),
          10000 + static_cast<long long>(2000.0 * static_cast<double>(setupLength) / rate));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wholeRead);
      link.write("#4,4," + std::to_string(offset) + "," + std::to_string(setupLength) + ";", link.defaultTimeout);
      const auto expected = static_cast<std::size_t>(setupLength + 9);
      buffer.reserve(expected);
      auto overdue = [&] {
        return std::runtime_error("Download setup fail: not complete within " + std::to_string(wholeRead) + " ms at " +
                                  std::to_string(buffer.size()) + "/" + std::to_string(expected) + " bytes");
      };
      while (buffer.size() < expected) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw overdue();
        std::string chunk;
        try {
          chunk = link.read(static_cast<int>(std::min<long long>(chunkTimeout, left.count())));
        } catch (const TimeoutError&) {
          if (std::chrono::steady_clock::now() >= deadline) throw overdue();
          throw;
        }
        if (chunk.empty()) {
          const std::string counts = std::to_string(buffer.size()) + "/" + std::to_string(expected) + " bytes";
          log().error("loadSetup: read returned empty data at " + counts);
          throw std::runtime_error("Download setup fail at " + counts);
        }
        buffer += chunk;
      }
      log().info("general", "loadSetup: complete, received " + std::to_string(buffer.size()) + " bytes");
      return buffer;
    });
  });
}

std::optional<std::string> connectionHelper::downloadSetup() {
  return command("downloadSetup", [&]() -> std::optional<std::string> {
    log().info("general", "downloadSetup: calling loadSetup");
    auto raw = loadSetup();
    if (!raw) {
      log().error("downloadSetup: loadSetup returned None");
      return std::nullopt;
    }
    log().info("general", "downloadSetup: loadSetup returned " + std::to_string(raw->size()) + " bytes");
    return setup_file_header() + raw->substr(std::min<std::size_t>(9, raw->size()));
  }).value_or(std::nullopt);
}

std::optional<std::string> connectionHelper::prepareSetupBytes(const std::string& s) {
  return command("prepareSetupBytes", [&]() -> std::string {
    if (s.size() % 2 == 0) return s;
    if (s.size() < 4) throw std::runtime_error("setup too short for its trailer");
    if (static_cast<unsigned char>(s[s.size() - 4]) == 0x20) return s.substr(0, s.size() - 4) + std::string("\x00\xFF\xFF", 3);
    return s.substr(0, s.size() - 3) + std::string("\x20\x00\xFF\xFF", 4);
  });
}

void connectionHelper::writeSetup_impl(const std::string& setupBytes, bool overwrite) {
  auto prepared = prepareSetupBytes(setupBytes);
  if (!prepared) return;
  std::string image = prepared->size() > 32 ? prepared->substr(32) : std::string();
  std::string cmd = std::string("#9,") + (overwrite ? "4" : "2") + "," + std::to_string(image.size()) + ",";
  _writeSetup(image, cmd);
}

void connectionHelper::writeSetup(const std::string& setupBytes, bool overwrite) {
  command("writeSetup", [&] { writeSetup_impl(setupBytes, overwrite); });
}

void connectionHelper::_writeSetup(const std::string& setupBytes, const std::string& setupCommand) {
  command("_writeSetup", [&] {
    in_transaction([&] {
      std::optional<std::size_t> written;
      std::optional<std::string> reply;
      try {
        std::string data = setupCommand + setupBytes;
        written = data.size();
        connectionInterface->write(data, 3 * connectionInterface->defaultTimeout, false);
        reply = connectionInterface->read(20000);
        log().warning("Uploaded " + std::to_string(data.size()) + " bytes of setup");
        log().warning("write setup response:", *reply);
      } catch (const std::exception& e) {
        log().error("Error writing setup for device " + serial.value_or("?") + " command: " + setupCommand +
                    "len bytes: " + (written ? std::to_string(*written) : std::string("?")));
        log().error(e.what());
        if (reply) log().error(*reply);
        // Counted as a failed command, so the caller can tell the upload failed.
        throw;
      }
    });
  });
}

void connectionHelper::applySetup(const std::string& setupName) {
  command("applySetup", [&] {
    if (!command_name_allowed(setupName)) throw std::invalid_argument("setup name not allowed in a command");
    connectionInterface->read_singleStr("#7,LS," + setupName + ";", true, 20000);
  });
}

// ---- disk and folders ----


ParsedHeader connectionHelper::parse_first(const std::string& data, int dataCountId) {
  ParsedHeader out;
  const auto pos = data.find(';');
  out.position = pos == std::string::npos ? -1 : static_cast<long long>(pos);
  std::string header = pos == std::string::npos ? data.substr(0, data.empty() ? 0 : data.size() - 1) : data.substr(0, pos);
  auto fields = split_fields(header);
  const long long n = static_cast<long long>(fields.size());
  const long long index = dataCountId < 0 ? n + dataCountId : dataCountId;
  if (index < 0 || index >= n) throw std::out_of_range("reply header has no count field");
  out.countText = fields[static_cast<std::size_t>(index)];
  try {
    out.count = parse_whole_number(out.countText);
  } catch (const std::exception& e) {
    log().error("Error parsing parse first", e.what());
  }
  return out;
}

namespace {

// Raw replies of other disk reads may not announce more than this.
constexpr long long kLargestRawReply = 16LL * 1024 * 1024;

// The largest payload a raw disk read may announce: for "#D,r," the bytes it
// asks for (its last field) and one more, which a read at an odd offset may
// bring; a hostile count never sizes a buffer or an endless read.
long long payload_limit(const std::string& cmd) {
  if (cmd.rfind("#D,r,", 0) != 0) return kLargestRawReply;
  const auto fields = split_fields(cmd.substr(0, cmd.size() - 1));
  try {
    return std::min(kLargestRawReply, parse_whole_number(fields.back()) + 1);
  } catch (const std::exception&) {
    return kLargestRawReply;
  }
}

void check_announced(long long count, const std::string& cmd) {
  const long long limit = payload_limit(cmd);
  if (count > limit)
    throw std::runtime_error("reply announces " + std::to_string(count) + " bytes, more than the " +
                             std::to_string(limit) + " the command allows");
}

}  // namespace

// The header of a disk read up to its first ';', the count in its field
// `countField`; a count beyond what the command asked for is refused.
HeaderDecoder connectionHelper::counted_header(const std::string& cmd, int countField) {
  return [this, &cmd, countField](const std::string& bytes) -> std::optional<ReplyHeader> {
    const auto semi = bytes.find(';');
    if (semi == std::string::npos) return std::nullopt;
    ParsedHeader parsed = parse_first(bytes, countField);
    if (!parsed.count)
      throw std::runtime_error("instrument answered \"" + escaped_text(bytes.substr(0, std::min<std::size_t>(semi + 1, 64))) +
                               "\": count field is not a number: " + escaped_text(parsed.countText));
    check_announced(*parsed.count, cmd);
    return ReplyHeader{semi + 1, *parsed.count};
  };
}

namespace {

// The traffic log stays off while a payload streams, and is on again however
// the read ends.
class QuietPayload {
 public:
  explicit QuietPayload(LogEnabler& logSwitch) : switch_(logSwitch) {}
  ~QuietPayload() {
    if (quiet_) switch_.enable();
  }
  QuietPayload(const QuietPayload&) = delete;
  QuietPayload& operator=(const QuietPayload&) = delete;
  void begin() {
    switch_.disable();
    quiet_ = true;
  }

 private:
  LogEnabler& switch_;
  bool quiet_ = false;
};

}  // namespace

std::optional<std::string> connectionHelper::_readFolderData(const std::string& cmd) {
  return command("_readFolderData", [&] {
    int countField;
    if (cmd.starts_with("#D,r,") || cmd.starts_with("#D,z,"))
      countField = -1;
    else if (cmd.starts_with("#D,R,") || cmd.starts_with("#D,Z,"))
      countField = -2;
    else throw std::runtime_error("unknown command for read folder data");
    // Checked before anything is written: relayed commands come from outside.
    if (!single_command_with_prefix(cmd, {"#D,"})) throw std::runtime_error("unknown command for read folder data");
    return in_transaction([&] {
      auto& link = *connectionInterface;
      link.write(cmd, link.defaultTimeout);
      QuietPayload quiet(*logCondition);
      const FrameLimits limits{.headerBytes = kCountedHeaderLimit, .headerTimeoutMs = 9000, .payloadTimeoutMs = 9000};
      FramedReply reply = read_framed_reply(link, cmd, limits, counted_header(cmd, countField),
                                            [&](const ReplyHeader&) { quiet.begin(); });
      if (reply.end == FramedReply::End::TimedOut) throw TimeoutError(reply.timeout);
      if (reply.end == FramedReply::End::Silent) throw std::runtime_error("Read folder data fail");
      log().info("general", "Received", reply.bytes.size());
      return std::move(reply.bytes);
    });
  });
}

std::optional<std::string> connectionHelper::readFolderData(int folderAddress, int offset, int length) {
  const auto turn = wait_for_transfer_turn();
  return command("readFolderData", [&] {
    auto reply = _readFolderData("#D,r,0," + std::to_string(folderAddress) + "," + std::to_string(offset) + "," +
                                 std::to_string(length) + ";");
    if (!reply) throw std::runtime_error("folder read failed: " + last_failure());
    return reply->substr(reply->find(';') + 1);
  });
}

std::optional<bool> connectionHelper::changeWorkingFolder(long long folderAddress, long long diskAddress) {
  return command("changeWorkingFolder", [&] {
    std::string reply = query("#D,d," + std::to_string(diskAddress) + "," + std::to_string(folderAddress) + ";");
    if (reply == "#D,d;") return true;
    if (reply == "#D,d,?;") return false;
    throw std::runtime_error("unexpected response");
  });
}

std::string connectionHelper::fat_command(const std::string& offset, const std::string& address) {
  return "#D,r,0," + address + "," + offset + ",32;";
}

std::optional<long long> connectionHelper::read_fat_size(const std::string& offset) {
  return command("read_fat_size", [&] {
    return in_transaction([&] {
      auto& link = *connectionInterface;
      // Each reply is read until it is whole, however the link splits it.
      auto read_until = [&](const std::function<bool(const std::string&)>& whole) {
        constexpr std::size_t kMostBytes = 512;
        std::string reply;
        while (!whole(reply)) {
          if (reply.size() > kMostBytes) throw std::runtime_error("directory entry reply longer than 512 bytes");
          std::string chunk = link.read(link.defaultTimeout);
          if (chunk.empty()) {
            link.throw_if_peer_closed();
            throw std::runtime_error("directory entry reply incomplete: " + escaped_text(reply));
          }
          reply += chunk;
        }
        return reply;
      };
      link.write("#D,d,?;", link.defaultTimeout);
      auto fields = split_fields(read_until([](const std::string& r) { return r.find(';') != std::string::npos; }));
      if (fields.size() < 4) throw std::runtime_error("working disk reply has too few fields");
      link.write(fat_command(offset, fields[3]), link.defaultTimeout);
      const std::string reply = read_until([](const std::string& r) {
        const auto end = r.find(';');
        return end != std::string::npos && end + 1 + 32 <= r.size();
      });
      const auto semi = reply.find(';');
      const std::size_t i = semi + 1;
      return static_cast<long long>(byte_at(reply, i + 28)) + 256LL * byte_at(reply, i + 29) +
             65536LL * byte_at(reply, i + 30) + 16777216LL * byte_at(reply, i + 31);
    });
  });
}

// ---- files ----

std::string connectionHelper::construct_load_file_command(const std::string& file_address, long long size,
                                                          long long current_size) {
  return "#D,r,0," + file_address + "," + std::to_string(current_size) + "," + std::to_string(size) + ";";
}

std::string connectionHelper::download_speed_line(const std::string& name, std::size_t bytes, double seconds) {
  const double speed = seconds > 0 ? static_cast<double>(bytes) / 1024.0 / seconds : 0.0;
  return name + " downloaded " + std::to_string(bytes) + " bytes in " + fixed2(seconds) + " s (" + fixed2(speed) +
         " KB/s)";
}

void connectionHelper::expect_round_in(double seconds) {
  nextRoundDue_.store(options_.clock->steady() + std::max(0.0, seconds));
}

connectionHelper::TransferTurn connectionHelper::wait_for_transfer_turn() {
  TransferTurn turn{std::unique_lock(transferTurn_), kShortestTurn};
  auto& clock = *options_.clock;
  const double until = clock.steady() + kLongestTurnWait;
  for (;;) {
    const double now = clock.steady();
    const double due = nextRoundDue_.load();
    // A round more than a second overdue is not coming (polling ended or stalls).
    const bool expected = due > 0 && now < due + 1.0;
    const double free = expected ? due - now - kRoundMargin : std::numeric_limits<double>::infinity();
    const double silent = now - lastCommandEnd_.load();
    const bool idle = commandsRunning_.load() == 0 && roundsRunning_.load() == 0 && silent >= kQuietBeforeTransfer;
    if (idle && free >= kShortestTurn) {
      turn.seconds = free;
      return turn;
    }
    if (now >= until) return turn;
    // Not idle: until the link may have been quiet long enough; a round due
    // soon: until it has begun; one overdue: a little while.
    double wait = 0.01;
    if (!idle) wait = std::max(0.005, kQuietBeforeTransfer - silent);
    else if (free > 0) wait = free + 2 * kRoundMargin;
    clock.sleep(std::min(wait, until - now));
  }
}

std::optional<std::string> connectionHelper::_download_part(const std::string& cmd) {
  return command("_download_part", [&] {
    return in_transaction([&] {
      const double started = options_.clock->wall();
      auto& link = *connectionInterface;
      link.write(cmd, link.defaultTimeout);
      QuietPayload quiet(*logCondition);
      const int wait = static_cast<int>(options_.partReadTimeout.count());
      const FrameLimits limits{.headerBytes = kCountedHeaderLimit, .headerTimeoutMs = wait, .payloadTimeoutMs = wait};
      FramedReply reply = read_framed_reply(link, cmd, limits, counted_header(cmd, -1), [&](const ReplyHeader& header) {
        if (header.count == 0) throw std::runtime_error("instrument answered 0 bytes for the part");
        quiet.begin();
      });
      std::string payload;
      part_timeout_text().clear();
      if (reply.header) {
        payload = reply.bytes.substr(reply.header->length);
        // A time-out or silence ends the part short; the caller sees the real length.
        if (reply.end == FramedReply::End::Complete) log().info("general", "Received", payload.size());
      } else if (reply.end == FramedReply::End::Silent) {
        throw std::runtime_error("part read: the instrument did not answer");
      }
      if (reply.end == FramedReply::End::TimedOut) {
        // Nothing within the link's time-out: the link stalled, and the part
        // read fails with the time-out as its reason.
        if (payload.empty()) throw TimeoutError(reply.timeout);
        part_timeout_text() = reply.timeout;
      }
      log().info("general", download_speed_line("_download_part", payload.size(), options_.clock->wall() - started));
      return payload;
    });
  });
}

std::optional<CurrentFileData> connectionHelper::read_current_file_data(bool isWav) {
  return command("read_current_file_data", [&] {
    auto fields = split_fields(query(isWav ? "#D,W;" : "#D,L;"));
    if (fields.size() < 7) throw std::runtime_error("current file reply has too few fields");
    CurrentFileData data{fields[2], fields[3], fields[4], fields[6]};
    if (!data.entryOffset.empty()) data.entryOffset.pop_back();
    return data;
  });
}

namespace {
std::optional<std::string> current_name(const std::string& reply, const std::string& cmd, const char* ext) {
  if (reply == cmd) return std::nullopt;
  return reply_value(reply, 6) + ext;
}
}  // namespace

std::optional<std::string> connectionHelper::read_current_RZLName() {
  return command("read_current_RZLName", [&] { return current_name(query("#7,LB;"), "#7,LB;", ".RZL"); })
      .value_or(std::nullopt);
}

std::optional<std::string> connectionHelper::read_current_WavName() {
  return command("read_current_WavName", [&] { return current_name(query("#7,LW;"), "#7,LW;", ".WAV"); })
      .value_or(std::nullopt);
}

std::optional<bool> connectionHelper::deleteFile(const std::string& path) {
  return command("deleteFile", [&] {
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    for (const auto& step : split_fields(path.empty() || path[0] != '/' ? path : path.substr(1), '/')) {
      if (step.empty() || step == "." || step == ".." || !command_name_allowed(step))
        throw std::invalid_argument("file path not allowed in a command");
    }
    auto working = getWorkingDisk();
    if (!working) throw std::runtime_error("working folder unknown");
    const std::string home = working->second;
    if (query("#D,d,?;") == "#D,!;") pause(std::chrono::seconds(1));

    auto tree = options_.folderTree;
    if (!tree) throw std::runtime_error("no folder tree to check the file against");
    if (!serial) throw std::runtime_error("instrument serial unknown");
    bool known = false;
    try {
      known = tree->isFileAvailable(*serial, path);
    } catch (const std::exception&) {
      known = false;
    }
    if (!known) {
      tree->refresh(static_cast<int>(parse_whole_number(home)), *this);
      if (!tree->isFileAvailable(*serial, path)) throw std::runtime_error("file not found on instrument: " + path);
    }
    std::string target;
    if (auto folder = tree->fileFolderAddress(*serial, path)) {
      target = std::to_string(*folder);
    } else {
      auto again = getWorkingDisk();
      if (!again) throw std::runtime_error("working folder unknown");
      target = again->second;
    }

    return in_transaction([&] {
      auto& link = *connectionInterface;
      bool result = false;
      std::exception_ptr failure;
      try {
        link.write("#D,d,0," + target + ";", link.defaultTimeout);
        std::string reply = link.read(5000);
        if (reply == "#D,d;") {
          link.write("#D,e," + name + ";", link.defaultTimeout);
          std::string answer = link.read(5000);
          if (answer == "#D,e;") result = true;
          else if (answer == "#D,e,?;") result = false;
          else throw std::runtime_error("unexpected response");
        } else if (reply != "#D,d,?;") {
          throw std::runtime_error("unexpected response");
        }
      } catch (const Disconnected&) {
        throw;
      } catch (...) {
        failure = std::current_exception();
      }
      // Always change back so no other command sees the changed folder.
      link.write("#D,d,0," + home + ";", link.defaultTimeout);
      link.read(5000);
      if (failure) std::rethrow_exception(failure);
      return result;
    });
  });
}

std::optional<bool> connectionHelper::eraseDisk() {
  return command("eraseDisk", [&] {
    if (query("#D,d,?;") == "#D,!;") pause(std::chrono::seconds(1));
    return in_transaction([&] {
      auto& link = *connectionInterface;
      link.write("#D,e;", link.defaultTimeout);
      std::string reply = link.read(15000);
      if (reply == "#D,e;") return true;
      if (reply == "#D,e,?;") return false;
      throw std::runtime_error("unexpected response");
    });
  });
}

}  // namespace quillon
