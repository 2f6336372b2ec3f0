#pragma once
// Shared by the history tests: samples, quiet settings and direct reads of
// buffer.db.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Measurement/HistorySample.h"
#include "Measurement/HistorySettings.h"
#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "Measurement/SpectrumValue.h"
#include "core/Logger.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"
#include "support/Eventually.h"

namespace quillon::test {

// A device record of a 410 with one LAeq value; `lost` makes it the
// lost-instrument marker.
inline std::shared_ptr<Measurement> live_record(const std::string& serial, double laeq, bool lost = false) {
  Measurement::Args args;
  args.deviceInfo = DeviceInfo(serial, "410");
  args.disconnected = lost;
  if (lost) args.status = "disconnected";
  auto record = std::make_shared<Measurement>(args);
  ProfileValues values;
  values[1] = {std::make_shared<SpectrumValue>("LAeq", Json(laeq), "dB")};
  record->set_values(values);
  return record;
}

inline HistorySample sample_of(double laeq, const std::string& serial = "123") {
  HistorySample s;
  s.header = Json{{"serial", serial}, {"type", "410"}, {"status", "ok"}};
  s.device_type = "410";
  s.results = {{"LAeq", laeq, "dB"}, {"LCpeak", laeq + 30, "dB"}};
  return s;
}

inline LastValueSettings quiet_settings(const std::filesystem::path& folder, FakeClock& clock, LoggerClass& log) {
  return quiet_settings(folder, clock.handle(), log);
}

// The cleaner's first pass runs as its thread starts and flushes what is
// pending: a test that counts pending or stored rows waits for it first.
inline void wait_for_start_passes(const LastValueContainer& lvc) {
  ASSERT_TRUE(eventually([&] { return lvc.cleaning_passes() >= 2; }));
}

struct DbRow {
  std::string serial;
  double ts;
  std::string value;
};

// Reads buffer.db through a connection of its own.
inline std::vector<DbRow> read_rows(const std::filesystem::path& db) {
  std::vector<DbRow> rows;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    return rows;
  }
  sqlite3_busy_timeout(conn, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn, "SELECT serial, timestamp, value FROM buffer ORDER BY rowid", -1, &st, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const void* blob = sqlite3_column_blob(st, 2);
      int n = sqlite3_column_bytes(st, 2);
      rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_double(st, 1),
                      blob ? std::string(static_cast<const char*>(blob), n) : std::string()});
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return rows;
}

// One text result of a statement, or the error message.
inline std::string query_text(const std::filesystem::path& db, const char* sql) {
  sqlite3* conn = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out = "open failed";
  } else {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) != SQLITE_OK) out = sqlite3_errmsg(conn);
    else if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

}  // namespace quillon::test
