/*
 * Fills the address of a server record and inserts the record as a row of USysTable14. The setter
 * leaves a zero-terminated text in the record's buffer and the insert reads it from there, so the
 * address has to be set first.
 */
#include <algorithm>
#include <cstring>

#include "schema/directory_accessors.h"
#include "schema/statement_text.h"
#include "support/conversions.h"

using Qub::OLEDB::IOLEDBRecordSet;

IOLEDBRecordSet<CServerTarnAccessor>& CServerTarnAccessor::SetAddress(IOLEDBRecordSet<CServerTarnAccessor>& recordSet,
                                                                      CStringW address) {
  // A longer address is cut without an error; the buffer needs kMaxAddress + 1 units for the
  // terminator. The length is in bytes and leaves the terminator out: 10 characters give 20.
  const size_t count = std::min<size_t>(address.size(), kMaxAddress);
  std::memcpy(recordSet.m_address.value, address.data(), count * sizeof(char16_t));
  recordSet.m_address.value[count] = 0;
  recordSet.m_address.length = static_cast<DBLENGTH>(count * sizeof(char16_t));
  recordSet.m_address.status = DBSTATUS_S_OK;
  return recordSet;
}

void CServerTarnAccessor::InsertRow(IOLEDBRecordSet<CServerTarnAccessor>& recordSet) {
  constexpr size_t kCapacity = sizeof recordSet.m_address.value / sizeof(char16_t);
  const char16_t* value = recordSet.m_address.value;
  // The search ends with the buffer, so a value without a terminator is taken whole and not read
  // past.
  const std::u16string_view address(value, std::find(value, value + kCapacity, u'\0') - value);
  const CStringW sql = u"INSERT INTO USysTable14 (Field2,Field3,Field4) VALUES(?,'" +
                       Qub::IntToString(recordSet.m_port.value, 10) + u"','" +
                       Qub::IntToString(recordSet.m_order.value, 10) + u"')";
  // The address is outside text: it is bound, and only for this statement.
  Qub::Schema::RunBound(recordSet, sql, {address});
}
