// Statements without rows for the tests of the data-source layer, run on a
// session through a record set, as the server's accessors run theirs.
#pragma once

#include <string>
#include <vector>

#include "support/data_source.h"
#include "support/record_set.h"

namespace kalvex::test {

class CStatementAccessor : public CVusViewAccessor<CStatementAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT 1";
  Qub::OLEDB::I4Column m_value;
  BEGIN_COLUMN_MAP(CStatementAccessor)
    COLUMN_ENTRY(1, m_value)
  END_COLUMN_MAP()
};

// Runs `sql` with `texts` bound to its parameters 1, 2, ... Throws
// Qub::OLEDB::ExceptionDB.
inline void Exec(Qub::OLEDB::OLEDBSession& session, const std::u16string& sql,
                 const std::vector<std::u16string>& texts = {}) {
  Qub::OLEDB::OLEDBRecordTable<CStatementAccessor> table(session);
  for (size_t i = 0; i < texts.size(); ++i) table.SetParameterText(static_cast<ULONG>(i + 1), texts[i]);
  table.Open(sql.c_str(), false);
}

}  // namespace kalvex::test
