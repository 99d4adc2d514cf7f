/*
 * Adds the two log indexes to a database that lacks them: it counts them in sqlite_master, runs
 * the statements of LogIndexDdl() in one transaction if either is missing, and counts again for
 * the result.
 */
#include "schema/log_indexes.h"

#include "support/shared_record_sets.h"

namespace Qub::Schema {

std::vector<std::u16string> LogIndexDdl() {
  return {u"CREATE INDEX IF NOT EXISTS USysTable12Field10Field9 ON USysTable12(Field10, Field9)",
          u"CREATE INDEX IF NOT EXISTS USysTable13Field8Field7 ON USysTable13(Field8, Field7)"};
}

bool EnsureLogIndexes(Qub::OLEDB::OLEDBSession& session) {
  // These names and the 2 below must change together with LogIndexDdl(), or the check never
  // succeeds.
  constexpr const char16_t* kIndexes =
      u"sqlite_master WHERE type='index' AND name IN ('USysTable12Field10Field9','USysTable13Field8Field7')";
  try {
    if (GetRowCount(session, kIndexes) == 2) return true;
    session.BeginTransaction();
    try {
      Qub::OLEDB::OLEDBRecordSet<CLastIdentityAccessor> command(session, false);
      for (const std::u16string& statement : LogIndexDdl()) command.Open(statement.c_str(), false);
      session.CommitTransaction();
    } catch (...) {
      session.AbortTransaction();
      throw;
    }
    return GetRowCount(session, kIndexes) == 2;
  } catch (...) {
    return false;
  }
}

}  // namespace Qub::Schema
