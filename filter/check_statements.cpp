#include "filter/check_statements.h"

namespace filter {
namespace {

Qub::OLEDB::CKeptCommand& Slot(std::vector<std::unique_ptr<Qub::OLEDB::CKeptCommand>>& slots, size_t index,
                               Qub::OLEDB::OLEDBSession& session, const std::u16string& text) {
  if (slots.size() <= index) slots.resize(index + 1);
  if (!slots[index]) slots[index] = std::make_unique<Qub::OLEDB::CKeptCommand>(session, text);
  return *slots[index];
}

}  // namespace

CheckStatements::CheckStatements(Qub::OLEDB::OLEDBDataSource& source) { source.OpenSession(session); }

Qub::OLEDB::CKeptCommand& CheckStatements::Decision(size_t domains, const std::u16string& text) {
  return Slot(m_decisions, domains, session, text);
}

Qub::OLEDB::CKeptCommand& CheckStatements::Categories(size_t domains, const std::u16string& text) {
  return Slot(m_categories, domains, session, text);
}

void CheckStatements::Run(std::unique_ptr<Qub::OLEDB::CKeptCommand>& command, const char16_t* text) {
  if (!command) command = std::make_unique<Qub::OLEDB::CKeptCommand>(session, text);
  Qub::OLEDB::CKeptRun run(*command);
  command->Step();
}

}  // namespace filter
