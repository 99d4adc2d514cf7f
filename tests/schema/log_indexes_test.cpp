// The indexes of the log readers: in the shipped schema, added to a file
// made without them, and used by the not-sent reads and marks.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

#include "schema/log_indexes.h"
#include "tests/schema/cipher_database.h"

namespace {

class LogIndexes : public kalvex::test::CipherDatabase {
 protected:
  // The steps of the query plan of `sql`, joined by "; ".
  std::string Plan(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string plan;
    // A second, read-only connection to the same file: the plan reflects only what m_session has
    // committed.
    sqlite3_open_v2(m_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        if (!plan.empty()) plan += "; ";
        // Column 3 of EXPLAIN QUERY PLAN is the readable detail of a step.
        plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
      }
    }
    // The statement goes first, as sqlite3_close refuses while one is open. After a failed prepare
    // stmt is null, which finalize accepts, and the empty plan then fails the index check.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return plan;
  }
  std::string IndexCount() {
    return Query("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                 "('USysTable12Field10Field9','USysTable13Field8Field7')");
  }
};

TEST_F(LogIndexes, AreAddedToAnOlderFile) {
  EXPECT_EQ("2", IndexCount());
  // With both indexes present the call must still succeed; after the drop it has to create them
  // again.
  EXPECT_TRUE(Qub::Schema::EnsureLogIndexes(m_session));
  Exec("DROP INDEX USysTable12Field10Field9; DROP INDEX USysTable13Field8Field7");
  EXPECT_TRUE(Qub::Schema::EnsureLogIndexes(m_session));
  EXPECT_EQ("2", IndexCount());
  // No transaction may stay open on the session.
  EXPECT_EQ(0, m_session.m_transactionDepth);
}

TEST_F(LogIndexes, ServeTheNotSentReadsAndMarksWithoutSorting) {
  const char* statements[] = {
      "SELECT Field1,Field2 FROM USysTable12 WHERE Field10='0' ORDER BY Field9,Field1 LIMIT 10",
      "UPDATE USysTable12 SET Field10=1 WHERE Field10='0' AND (Field9<1700000000) AND (Field1<=5 AND "
      "(Field9<1600000000. OR (Field9=1600000000. AND Field1<=5)))",
      "SELECT Field1,Field3 FROM USysTable13 WHERE Field8='0' ORDER BY Field7,Field1 LIMIT 10",
      "UPDATE USysTable13 SET Field8=1 WHERE Field8='0' AND (Field7<43831.5)",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    const std::string plan = Plan(sql);
    // The shortened name fits the indexes of both USysTable12 and USysTable13.
    EXPECT_NE(std::string::npos, plan.find("USING INDEX USysTable1")) << plan;
    // SQLite reports a separate sort as USE TEMP B-TREE, so its absence means the index already
    // delivers the wanted order.
    EXPECT_EQ(std::string::npos, plan.find("TEMP B-TREE")) << plan;
  }
}

}  // namespace
