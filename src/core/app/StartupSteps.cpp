/*
 * Three start-up steps that share no state: two report through the logger they are given, the
 * third sets process-wide objects. Failed limit calls are logged and the step returns, so start-up
 * goes on with the limit it has.
 */
#include "core/app/StartupSteps.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "Measurement/LastValueContainer.h"
#include "core/Clock.h"
#include "core/Logger.h"
#include "host/CurrentTime.h"

namespace quillon {

namespace {

std::string limit_text(rlim_t value) { return value == RLIM_INFINITY ? "unlimited" : std::to_string(value); }

}  // namespace

void raise_open_file_limit(LoggerClass& log) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log.error("Reading the open file limit failed:", std::generic_category().message(errno));
    return;
  }
  // Kept because limit.rlim_cur is overwritten before the log line prints both values.
  const rlim_t before = limit.rlim_cur;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      log.error("Raising the open file limit to " + limit_text(limit.rlim_max) + " failed:", std::generic_category().message(errno));
      return;
    }
  }
  log.info("general", "Open file limit " + limit_text(limit.rlim_cur) + " (was " + limit_text(before) + ")");
}

void run_unit_fixups(const std::string& qg500_serial, LoggerClass& log, const LegacyPaths& paths) {
  if (qg500_serial.empty()) return;
  std::error_code ec;
  std::ostringstream out;
  ensure_killmode_process(paths.unit, out);
  // Cuts the trailing line breaks off the collected text: "a\n\n" is logged as "a".
  if (!out.str().empty()) log.warning(out.str().substr(0, out.str().find_last_not_of('\n') + 1));
  // With the error code overload a path that cannot be examined gives false instead of throwing,
  // so it counts as missing.
  if (!std::filesystem::exists(paths.hostapd, ec)) {
    log.warning("Error: " + paths.hostapd.string() + " no hotspot configuration found.");
    return;
  }
  disable_TKIP(paths.hostapd);
}

void use_trusted_time(const std::vector<std::string>& servers) {
  current_time().set_servers(servers);
  // The history asks every second: an unreachable server must not stall it.
  current_time().set_retry_after_failure(std::chrono::seconds(60));
  // History stamps come from trusted_now_seconds, not from a clock of their own.
  LastValueSettings history;
  history.clock = std::make_shared<SystemClock>(trusted_now_seconds);
  LastValueContainer::configure_instance(std::move(history));
}

}  // namespace quillon
