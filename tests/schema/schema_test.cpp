// The shipped schema: every table and column in order with its storage
// class, the view, and the storage rules the statements rely on.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/fixtures/database.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using kalvex::test::ExecDirect;
using kalvex::test::QueryDirect;

// Columns as "name:class", class K key (INTEGER PRIMARY KEY AUTOINCREMENT),
// I integer (keys of other tables, int), T text (wtext, enc), R real (DATE).
struct Table {
  const char* name;
  // Compared as one string with what Describe returns: single spaces, no trailing space, and
  // columns in the order of the CREATE statement.
  const char* columns;
};
// The order of the entries is free, since a table is looked up by name. The numbers go from 28 to
// 30, and a test below insists that 29 stays absent. A table added to the schema needs an entry
// here, or the count of tables no longer agrees.
constexpr Table kTables[] = {
    {"USysTable1",
     "Field1:K Field3:T Field4:T Field5:T Field6:T Field9:I Field13:T Field14:T Field15:T Field16:T Field17:T "
     "Field19:T Field20:T Field21:T Field22:T"},
    {"USysTable2", "Field1:K Field2:I Field3:T Field4:T Field5:T"},
    {"USysTable3", "Field1:K Field2:I Field3:T"},
    {"USysTable4",
     "Field1:K Field2:I Field3:I Field4:I Field5:I Field6:T Field7:T Field8:T Field9:I Field10:T Field11:T "
     "Field12:T Field13:T Field14:T Field15:T Field16:T Field17:T Field18:T Field19:T Field20:T Field21:T"},
    {"USysTable5", "Field1:K Field2:T Field3:T Field4:T Field5:T Field6:T Field7:T"},
    {"USysTable6", "Field1:I Field2:I"},
    {"USysTable7", "Field1:K Field2:T Field3:I"},
    {"USysTable8", "Field1:K Field2:T Field3:I"},
    {"USysTable9", "Field1:I"},
    {"USysTable10", "Field1:K Field2:T Field3:I Field4:T"},
    {"USysTable11", "Field1:T"},
    {"USysTable12",
     "Field1:K Field2:T Field3:T Field4:T Field5:T Field6:T Field7:I Field8:I Field9:I Field10:I Field11:I Field12:I"},
    {"USysTable13", "Field1:K Field2:T Field3:T Field4:I Field5:I Field6:I Field7:R Field8:I Field9:T"},
    {"USysTable14", "Field1:K Field2:T Field3:I Field4:I"},
    {"USysTable15", "Field1:K Field2:T Field3:T Field4:T"},
    {"USysTable16", "Field1:I Field2:I"},
    {"USysTable17", "Field1:K Field2:T Field3:T Field4:T Field5:T Field6:I"},
    {"USysTable18", "Field1:K Field2:I Field3:I"},
    {"USysTable19", "Field1:K Field2:I Field3:T"},
    {"USysTable20", "Field1:K Field2:I Field3:T Field4:I"},
    {"USysTable21", "Field1:I Field2:I"},
    {"USysTable22", "Field1:K Field2:T Field3:I Field4:I"},
    {"USysTable23", "Field1:I Field2:I"},
    {"USysTable24", "Field1:K Field2:T Field3:T"},
    {"USysTable25", "Field1:K Field2:T Field3:T Field4:T"},
    {"USysTable26", "Field1:K Field2:R Field3:I Field4:I"},
    {"USysTable27", "Field1:K Field2:T Field3:R Field4:I Field5:I"},
    {"USysTable28", "Field1:K Field2:I Field3:T Field4:T Field5:T"},
    {"USysTable30", "Field1:K Field2:I Field3:T Field4:T"},
    {"USysTable31", "Field1:I Field2:I Field3:T"},
    {"USysTable32", "Field1:K Field2:I Field3:T Field4:T"},
    {"USysTable33", "Field1:K Field2:I Field3:T Field4:T Field5:T Field6:T Field7:T Field8:T"},
    {"USysTable34", "Field1:K Field2:I Field3:T Field4:T"},
    {"USysTable35", "Field1:K Field2:I Field3:T Field4:T"},
};

class SchemaTest : public ::testing::Test {
 protected:
  // A new database for each test means that AUTOINCREMENT keys start at 1. The tests below count
  // on that when they refer to a row by its key.
  void SetUp() override { kalvex::test::CreateEmptyDatabase(m_path); }

  // "name:class ..." of a table as the database reports it.
  std::string Describe(const std::string& table) {
    // A connection of its own, read-only, so that describing a table cannot change the database. A
    // table that does not exist gives no rows and therefore an empty string, which matches no
    // entry of kTables.
    sqlite3* db = nullptr;
    sqlite3_open_v2(m_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &stmt, nullptr);
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
      // Column 5 of table_info is the position in the primary key counted from 1, and 0 for a
      // column outside it.
      const bool key = sqlite3_column_int(stmt, 5) == 1;
      // A declared type outside the three known ones is kept behind a question mark: VARCHAR
      // becomes "?VARCHAR", so the failure message shows what the database really has.
      std::string cls = type == "INTEGER" ? (key ? "K" : "I") : type == "TEXT" ? "T" : type == "REAL" ? "R" : "?" + type;
      if (!out.empty()) out += ' ';
      out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)) + (":" + cls);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  // Must stay above m_path, whose initializer calls it; members are initialized in the order of
  // declaration.
  kalvex::test::TempDir m_dir;
  std::string m_path = m_dir.File("kalvex.db");
};

TEST_F(SchemaTest, EveryTableAndColumnInOrderWithItsStorageClass) {
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.columns, Describe(t.name));
    // table_info reports the primary key but not AUTOINCREMENT, so for K columns the word is
    // looked for in the stored CREATE statement. A non-empty result means it was found.
    if (std::string(t.columns).find(":K") != std::string::npos) {
      EXPECT_NE("", QueryDirect(m_path, std::string("SELECT sql FROM sqlite_master WHERE name='") + t.name +
                                            "' AND sql LIKE '%AUTOINCREMENT%'"));
    }
  }
  // The loop above cannot notice a table that kTables lacks; this count does. The name pattern
  // leaves out SQLite's own sqlite_sequence, which exists because of the AUTOINCREMENT keys.
  EXPECT_EQ(std::to_string(std::size(kTables)),
            QueryDirect(m_path, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name LIKE 'USysTable%'"));
  EXPECT_EQ("0", QueryDirect(m_path, "SELECT COUNT(*) FROM sqlite_master WHERE name='USysTable29'"));
}

TEST_F(SchemaTest, ViewPairsThePolicyOfEachUsersGroupWithTheSid) {
  // table_info describes views too, but reports no primary key for them, so an integer column of a
  // view comes out as I.
  EXPECT_EQ("Field1:I Field2:T", Describe("USysView1"));
  // The group row gets key 1, so SID1 and SID2 belong to it and take its policy, 7. SID3 names
  // group 9, which has no row, and is left out while USysTable9 is empty.
  ExecDirect(m_path,
             "INSERT INTO USysTable3 (Field2,Field3) VALUES (7,'g');"
             "INSERT INTO USysTable10 (Field2,Field3,Field4) VALUES ('SID1',1,'u'),('SID2',1,'v'),('SID3',9,'w');");
  // The rows are sorted in a subquery because group_concat by itself promises no order.
  EXPECT_EQ("7|SID1,7|SID2", QueryDirect(m_path, "SELECT group_concat(Field1||'|'||Field2) FROM "
                                                 "(SELECT Field1,Field2 FROM USysView1 ORDER BY Field2)"));
  // A user whose group row is missing has the default policy, once there is one.
  ExecDirect(m_path, "INSERT INTO USysTable9 (Field1) VALUES (4);");
  EXPECT_EQ("7|SID1,7|SID2,4|SID3", QueryDirect(m_path, "SELECT group_concat(Field1||'|'||Field2) FROM "
                                                        "(SELECT Field1,Field2 FROM USysView1 ORDER BY Field2)"));
}

TEST_F(SchemaTest, QuotedNumeralsAreStoredAndComparedAsNumbers) {
  // INTEGER columns convert quoted numerals on storing, so '80' is kept as the number 80.
  ExecDirect(m_path,
             "INSERT INTO USysTable14 (Field2,Field3,Field4) VALUES ('b','80','10'),('a','53','2');"
             "INSERT INTO USysTable17 (Field2,Field3,Field6) VALUES ('x','t','12');"
             "INSERT INTO USysTable12 (Field2,Field10) VALUES ('u',0);");
  // As numbers 2 sorts before 10, giving a,b. Stored as text, '10' would sort before '2' and the
  // result would be b,a.
  EXPECT_EQ("a,b", QueryDirect(m_path, "SELECT group_concat(Field2) FROM (SELECT Field2 FROM USysTable14 ORDER BY Field4)"));
  EXPECT_EQ("integer", QueryDirect(m_path, "SELECT typeof(Field6) FROM USysTable17"));
  EXPECT_EQ("1", QueryDirect(m_path, "SELECT COUNT(*) FROM USysTable17 WHERE Field6=12"));
  EXPECT_EQ("1", QueryDirect(m_path, "SELECT COUNT(*) FROM USysTable17 WHERE Field6 IN (3,12)"));
  // The reverse direction: the number is stored and the literal is quoted. The column's affinity
  // turns '0' into 0 before comparing; without it a number never equals a text.
  EXPECT_EQ("1", QueryDirect(m_path, "SELECT COUNT(*) FROM USysTable12 WHERE Field10='0'"));
}

TEST_F(SchemaTest, DeletedKeysAreNeverReused) {
  // The two rows get keys 1 and 2, key 2 is deleted, and the next row gets 3. A plain INTEGER
  // PRIMARY KEY would take the largest key present plus one, which is 2 again.
  ExecDirect(m_path,
             "INSERT INTO USysTable3 (Field2) VALUES (1),(1);"
             "DELETE FROM USysTable3 WHERE Field1=2;"
             "INSERT INTO USysTable3 (Field2) VALUES (1);");
  EXPECT_EQ("3", QueryDirect(m_path, "SELECT MAX(Field1) FROM USysTable3"));
}

}  // namespace
