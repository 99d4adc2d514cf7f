// What the URL check keeps in a keyed context from one call to the next: a
// session of its own on the object's data source and the statements the
// check runs, each prepared once on it and run again with new values.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filter/change_counter.h"
#include "support/data_source.h"
#include "support/kept_command.h"

namespace filter {

class CheckStatements {
 public:
  // Opens the session. Throws Qub::OLEDB::ExceptionDB when it cannot.
  explicit CheckStatements(Qub::OLEDB::OLEDBDataSource& source);
  CheckStatements(const CheckStatements&) = delete;
  CheckStatements& operator=(const CheckStatements&) = delete;

  // The statement `text` of the decision, or of the category query, for a
  // list of `domains` domains: prepared the first time. Throws
  // Qub::OLEDB::ExceptionDB.
  Qub::OLEDB::CKeptCommand& Decision(size_t domains, const std::u16string& text);
  Qub::OLEDB::CKeptCommand& Categories(size_t domains, const std::u16string& text);

  // One read transaction: BEGIN, then COMMIT or ROLLBACK. Throw
  // Qub::OLEDB::ExceptionDB.
  void Begin() { Run(m_begin, u"BEGIN"); }
  void Commit() { Run(m_commit, u"COMMIT"); }
  void Rollback() { Run(m_rollback, u"ROLLBACK"); }

  Qub::OLEDB::OLEDBSession session;
  ChangeCounterReader counter{session};

 private:
  void Run(std::unique_ptr<Qub::OLEDB::CKeptCommand>& command, const char16_t* text);

  std::unique_ptr<Qub::OLEDB::CKeptCommand> m_begin, m_commit, m_rollback;
  std::vector<std::unique_ptr<Qub::OLEDB::CKeptCommand>> m_decisions;   // by the length of the list
  std::vector<std::unique_ptr<Qub::OLEDB::CKeptCommand>> m_categories;  // by the length of the list
};

}  // namespace filter
