#include "filter/check_statements.h"

#include "filter/check_allow_sql.h"

namespace filter {
namespace {

// The categories linked to the cache rows of one domain (?1): one indexed
// lookup, run for each domain in turn.
constexpr const char16_t* kCategorySql =
    u"SELECT USysTable7.Field2 FROM USysTable15 INNER JOIN USysTable16 ON USysTable15.Field1=USysTable16.Field1 "
    u"INNER JOIN USysTable7 ON USysTable7.Field1=USysTable16.Field2 WHERE USysTable15.Field2=?1";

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

Qub::OLEDB::CKeptCommand& CheckStatements::Categories() {
  if (!m_categories) m_categories = std::make_unique<Qub::OLEDB::CKeptCommand>(session, kCategorySql);
  return *m_categories;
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
