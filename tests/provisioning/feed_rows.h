// The setting of the update-feed tests: the Manager entity setting (an
// authorised object, entity tables emptied, debug log on) with writers of
// category, term and URL-cache rows and a reader of the entries' types.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/manager/entity_rows.h"

namespace kalvex::test {

class FeedTest : public EntityTest {
 protected:
  // A category of `number` whose name is string `nameId`; returns its id.
  LONG AddCategory(LONG number, LONG nameId) {
    Exec("INSERT INTO USysTable7(Field2,Field3) VALUES('" + EncInt(number) + "'," + std::to_string(nameId) + ")");
    return Number("SELECT MAX(Field1) FROM USysTable7");
  }
  void LinkPolicy(LONG policy, LONG category) {
    Exec("INSERT INTO USysTable6(Field1,Field2) VALUES(" + std::to_string(policy) + "," + std::to_string(category) +
         ")");
  }
  void AddTerm(const std::u16string& term, LONG category) {
    Exec("INSERT INTO USysTable8(Field2,Field3) VALUES('" + EncText(term) + "'," + std::to_string(category) + ")");
  }
  // A cache entry for `host` dated `date` in `state`; returns its id.
  LONG AddCached(const std::u16string& host, double date, LONG state) {
    Exec("INSERT INTO USysTable15(Field2,Field3,Field4) VALUES('" + EncText(host) + "','" + m_setup.EncDouble(date) +
         "','" + EncInt(state) + "')");
    return Number("SELECT MAX(Field1) FROM USysTable15");
  }
  void LinkCached(LONG entry, LONG category) {
    Exec("INSERT INTO USysTable16(Field1,Field2) VALUES(" + std::to_string(entry) + "," + std::to_string(category) +
         ")");
  }

  // The cached hosts, ascending by id, separated by blanks.
  std::string CachedHosts() {
    std::string hosts;
    for (const std::string& cipher : Rows("SELECT Field2 FROM USysTable15 ORDER BY Field1")) {
      if (!hosts.empty()) hosts += " ";
      hosts += platform::com::Utf16ToUtf8(DecText(cipher));
    }
    return hosts;
  }
  // The rows of `sql`, each its columns joined by "|" (nulls as "NULL").
  std::vector<std::string> Rows(const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2(m_setup.DatabasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* stmt = nullptr;
      EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr)) << sql;
      while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const unsigned char* text = sqlite3_column_text(stmt, i);
          if (i != 0) row += "|";
          row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        }
        rows.push_back(row);
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
  }
  // Every row of the tables the feed and the cache maintenance write, to
  // show that a call changed nothing.
  std::vector<std::string> Snapshot() {
    std::vector<std::string> all;
    for (const char* table : {"USysTable1", "USysTable6", "USysTable7", "USysTable8", "USysTable15", "USysTable16",
                              "USysTable32"}) {
      for (const std::string& row : Rows(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
        all.push_back(table + (":" + row));
      }
    }
    return all;
  }

  // The types ("error", "warning", "success"...) of the entries since SetUp.
  std::vector<std::string> NewEntryTypes() const {
    std::ifstream in(m_setup.EventLogPath(), std::ios::binary);
    std::vector<std::string> types;
    for (std::string line; std::getline(in, line);) {
      const size_t first = line.find('\t');
      types.push_back(line.substr(first + 1, line.find('\t', first + 1) - first - 1));
    }
    return std::vector<std::string>(types.begin() + static_cast<std::ptrdiff_t>(std::min(m_entries, types.size())),
                                    types.end());
  }

  CComPtr<IUpdateData> Update() { return As<IUpdateData>(); }
};

}  // namespace kalvex::test
