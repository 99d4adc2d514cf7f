// Statements of the filtering engine with their values bound as
// parameters: the texts take ?1, ?2, ... in order. Their texts stay the
// same from call to call, so that each connection prepares them once.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/com/atlstr.h"
#include "support/record_set.h"

namespace filter {

// Binds `texts` to ?1, ?2, ... of `recordSet` (what was bound before goes)
// and runs `statement`; with `rows` the record is bound to its rows, else
// the statement returns none. Throws Qub::OLEDB::ExceptionDB.
template <class T>
void RunBound(Qub::OLEDB::IOLEDBRecordSet<T>& recordSet, const char16_t* statement,
              std::initializer_list<std::u16string_view> texts, bool rows) {
  recordSet.ClearParameterTexts();
  ULONG ordinal = 1;
  for (std::u16string_view text : texts) recordSet.SetParameterText(ordinal++, text);
  recordSet.Open(statement, rows);
}

// The same with the texts of a list.
template <class T>
void RunBound(Qub::OLEDB::IOLEDBRecordSet<T>& recordSet, const char16_t* statement, const std::vector<CStringW>& texts,
              bool rows) {
  recordSet.ClearParameterTexts();
  ULONG ordinal = 1;
  for (const CStringW& text : texts) recordSet.SetParameterText(ordinal++, text);
  recordSet.Open(statement, rows);
}

// "?first,?(first+1),...": `count` numbered parameters for an IN list.
CStringW ParameterList(ULONG first, size_t count);

}  // namespace filter
