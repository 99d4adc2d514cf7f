#include "filter/check_statements.h"

#include "filter/bound_statement.h"
#include "filter/check_allow_sql.h"

namespace filter {
namespace {

// The category query for `domains` bound domains: one indexed lookup per
// domain joined by UNION ALL, so that SQLite builds neither an index of the
// IN list nor a table for DISTINCT; the check drops the repeats.
CStringW CategorySql(size_t domains) {
  CStringW text;
  for (size_t i = 1; i <= domains; ++i) {
    if (i > 1) text += u" UNION ALL ";
    text += u"SELECT USysTable7.Field2 FROM USysTable15 INNER JOIN USysTable16 ON USysTable15.Field1=USysTable16.Field1 "
            u"INNER JOIN USysTable7 ON USysTable7.Field1=USysTable16.Field2 WHERE USysTable15.Field2=" +
            ParameterList(static_cast<ULONG>(i), 1);
  }
  return text;
}

}  // namespace

std::unique_ptr<Qub::OLEDB::CKeptCommand>& CheckStatements::ByLength::For(size_t domains) {
  if (domains < kKeptLengths) return kept[domains];
  if (longerLength != domains) {
    longer.reset();
    longerLength = domains;
  }
  return longer;
}

CheckStatements::CheckStatements(Qub::OLEDB::OLEDBDataSource& source) { source.OpenSession(session); }

Qub::OLEDB::CKeptCommand& CheckStatements::Decision(size_t domains) {
  std::unique_ptr<Qub::OLEDB::CKeptCommand>& command = m_decisions.For(domains);
  if (!command) command = std::make_unique<Qub::OLEDB::CKeptCommand>(session, BoundCheckAllowSql(domains));
  return *command;
}

Qub::OLEDB::CKeptCommand& CheckStatements::Categories(size_t domains) {
  std::unique_ptr<Qub::OLEDB::CKeptCommand>& command = m_categories.For(domains);
  if (!command) command = std::make_unique<Qub::OLEDB::CKeptCommand>(session, CategorySql(domains));
  return *command;
}

Qub::OLEDB::CKeptCommand& CheckStatements::Lookup(size_t slot, const char16_t* text) {
  std::unique_ptr<Qub::OLEDB::CKeptCommand>& command = m_lookups.at(slot);
  if (!command) command = std::make_unique<Qub::OLEDB::CKeptCommand>(session, text);
  return *command;
}

void CheckStatements::Run(std::unique_ptr<Qub::OLEDB::CKeptCommand>& command, const char16_t* text) {
  if (!command) command = std::make_unique<Qub::OLEDB::CKeptCommand>(session, text);
  Qub::OLEDB::CKeptRun run(*command);
  command->Step();
}

}  // namespace filter
