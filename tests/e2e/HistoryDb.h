#pragma once
// Looks at the history the gateway keeps: its database file, read-only while
// or after the gateway writes it, and the seconds a history reply shows.
#include <sqlite3.h>

#include <map>
#include <string>

#include "e2e/GatewayProcess.h"

namespace quillon::e2e {

struct DbLook {
  std::string integrity;
  std::map<std::string, long long> rows;  // serial -> rows of real seconds (a gap row is 4 bytes)
};

// Read-only look at the history database while or after the gateway writes it.
inline DbLook look(const fs::path& db) {
  DbLook out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return out;
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    out.integrity = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  if (sqlite3_prepare_v2(h, "SELECT serial, SUM(length(value) > 4) FROM buffer GROUP BY serial", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.rows[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int64(st, 1);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

inline std::size_t numbers_in(const Json& entry) {
  std::size_t n = 0;
  if (!entry.is_object() || entry["results"].empty()) return 0;
  for (const auto& v : entry["results"][0]["values"]) n += v.is_number() ? 1 : 0;
  return n;
}

}  // namespace quillon::e2e
