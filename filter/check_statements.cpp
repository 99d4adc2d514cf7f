#include "filter/check_statements.h"

namespace filter {
Qub::OLEDB::CKeptCommand& CheckStatements::ByLength::For(size_t domains, Qub::OLEDB::OLEDBSession& session,
                                                         const std::u16string& text) {
  if (domains >= kKeptLengths) {
    if (!longer || longerLength != domains) {
      longer.reset();
      longer = std::make_unique<Qub::OLEDB::CKeptCommand>(session, text);
      longerLength = domains;
    }
    return *longer;
  }
  if (kept.size() <= domains) kept.resize(domains + 1);
  if (!kept[domains]) kept[domains] = std::make_unique<Qub::OLEDB::CKeptCommand>(session, text);
  return *kept[domains];
}

CheckStatements::CheckStatements(Qub::OLEDB::OLEDBDataSource& source) { source.OpenSession(session); }

Qub::OLEDB::CKeptCommand& CheckStatements::Decision(size_t domains, const std::u16string& text) {
  return m_decisions.For(domains, session, text);
}

Qub::OLEDB::CKeptCommand& CheckStatements::Categories(size_t domains, const std::u16string& text) {
  return m_categories.For(domains, session, text);
}

void CheckStatements::Run(std::unique_ptr<Qub::OLEDB::CKeptCommand>& command, const char16_t* text) {
  if (!command) command = std::make_unique<Qub::OLEDB::CKeptCommand>(session, text);
  Qub::OLEDB::CKeptRun run(*command);
  command->Step();
}

}  // namespace filter
