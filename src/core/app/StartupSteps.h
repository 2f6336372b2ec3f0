#pragma once
// Start-up steps of the entry point that touch the host: the open-file limit,
// the QG500 unit's file fix-ups and the trusted clock.
#include <string>
#include <vector>

#include "core/Logger.h"
#include "host/legacyHandler.h"

namespace quillon {


// Raises the soft limit of open files to the hard limit (every instrument
// link and client connection is a descriptor) and logs both.
void raise_open_file_limit(LoggerClass& log);

// The unit fix-ups when `qg500_serial` is set. A missing unit or hotspot
// file is a log line and that fix-up is skipped; other read or write errors
// pass on and end start-up.
void run_unit_fixups(const std::string& qg500_serial, LoggerClass& log, const LegacyPaths& paths = {});

// Gives the trusted clock the installation's time servers and makes it the
// clock of the history (stamps and ageing); with no servers the local clock
// counts. Before the live values are created.
void use_trusted_time(const std::vector<std::string>& servers);

}  // namespace quillon
