/*
 * Reads and writes one column of a policy row or of the settings row per call, turning stored
 * cipher text into COM values and back. Each exported reader or writer only picks a statement or
 * column, a conversion and the log texts; the shared frames check arguments, look up the row and
 * run the conversion inside RunReported, which turns exceptions into an HRESULT and a log entry.
 * Readers select just the one column, while writers load the row, ignore every column, let a
 * callback encrypt one and then run the UPDATE. That order has to stay: the callback's mark is
 * what puts its column into the statement. No state is kept between calls.
 */
#include "schema/property_helpers.h"

#include <memory>
#include <string_view>

#include "platform/com/com_error.h"
#include "schema/policy_accessors.h"
#include "schema/policy_row.h"
#include "schema/reported_call.h"
#include "schema/statement_text.h"

using Qub::CEventLog;
using Qub::OLEDB::OLEDBSession;
using Qub::Schema::ErrorPrefixes;
using Qub::Schema::MarkEncrypted;
using Qub::Schema::ReportError;
using Qub::Schema::RunReported;

namespace {

// Both are endings: the write frames append them to the property's own prefix, so the entry still
// says which write failed. Readers pass a complete no-row text instead.
constexpr const char16_t* kPolicyMissing = u"политика не найдена";
constexpr const char16_t* kSettingsMissing = u"нет строки настроек";

// A client's VARIANT_BOOL is true when it is not VARIANT_FALSE: a client
// that passes 1 for true asks for true.
LONG FlagValue(VARIANT_BOOL value) { return value != VARIANT_FALSE ? 1 : 0; }

// The frame of the policy readers: the column's statement, Requery with
// the id, then `store` on the row, or the no-row entry and E_FAIL.
template <class Accessor, class Out, class Store>
HRESULT ReadPolicyColumn(Out* value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto, CEventLog* log,
                         const char16_t* statement, const ErrorPrefixes& prefixes, const char16_t* noRowText,
                         Store&& store) {
  // The id is tested before the pointers, so id 0 together with a null out pointer gives E_FAIL,
  // not E_POINTER. Both checks return before RunReported, hence without a log entry.
  if (idPolicy < 1) return E_FAIL;
  if (value == nullptr || crypto == nullptr) return E_POINTER;
  // Everything that touches the database or the cipher belongs inside this lambda, since an
  // exception thrown outside it would reach the caller instead of becoming an HRESULT.
  return RunReported(log, prefixes, [&]() -> HRESULT {
    // The statement, not the accessor type, decides which column is read, so one accessor serves
    // every column of the same kind. The unique_ptr frees the record set when Requery or `store`
    // throws as well.
    auto row = std::make_unique<OLEDBCryptoRecordSet<Accessor>>(session, crypto, statement);
    // The id takes the place of the `?` in the statement. A false result means that no row has
    // this id, which is reported by hand because nothing was thrown.
    if (!row->Requery(idPolicy)) {
      ReportError(log, noRowText);
      return E_FAIL;
    }
    // `store` gets the caller's variable itself, so it must assign to it only after its last step
    // that can throw; otherwise a failed read would leave a half-made out value.
    store(*row, *value);
    return S_OK;
  });
}

// Decrypts into a local first, so a cipher failure leaves the caller's value alone. Any nonzero
// number becomes VARIANT_TRUE: a stored 1 or 5 both come out as -1, a stored 0 as 0.
template <class Row>
void StoreFlag(Row& row, VARIANT_BOOL& value) {
  LONG flag = 0;
  row.m_pCrypto->Decrypt(row.m_value.value, flag);
  value = flag != 0 ? VARIANT_TRUE : VARIANT_FALSE;
}

// Makes a new BSTR from the decrypted text, passing the length explicitly so that the copy does
// not depend on a terminating NUL.
template <class Row>
void StoreText(Row& row, BSTR& value) {
  CStringW text;
  row.m_pCrypto->DecryptStr(text, row.m_value.value);
  BSTR result = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  // `store` returns nothing, so running out of memory is thrown as a COM error; RunReported then
  // logs it and returns E_OUTOFMEMORY. The out value has not been touched yet.
  if (result == nullptr) throw _com_error(E_OUTOFMEMORY);
  value = result;
}

HRESULT ReadFlag(VARIANT_BOOL* value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto, CEventLog* log,
                 const char16_t* statement, const ErrorPrefixes& prefixes, const char16_t* noRowText) {
  return ReadPolicyColumn<CPolicyBOOLAccessor>(value, idPolicy, session, crypto, log, statement, prefixes, noRowText,
                                               [](auto& row, VARIANT_BOOL& out) { StoreFlag(row, out); });
}

HRESULT ReadText(BSTR* value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto, CEventLog* log,
                 const char16_t* statement, const ErrorPrefixes& prefixes, const char16_t* noRowText) {
  return ReadPolicyColumn<CPolicyTextAccessor>(value, idPolicy, session, crypto, log, statement, prefixes, noRowText,
                                               [](auto& row, BSTR& out) { StoreText(row, out); });
}

// The frame of the policy writers: the row by id, every column ignored,
// `set` marks the one column, one UPDATE of that column.
template <class Set>
HRESULT WritePolicyColumn(LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto, CEventLog* log,
                          const char16_t* prefix, Set&& set) {
  // The frame never sees the new value, so it checks only the id and the cipher context. A null
  // BSTR is a valid value for the text writers and must not be refused here.
  if (idPolicy < 1) return E_FAIL;
  if (crypto == nullptr) return E_POINTER;
  // The one prefix stands for all three kinds of error, so a writer's entry does not tell a
  // database failure from a cipher failure by its prefix.
  return RunReported(log, {prefix, prefix, prefix}, [&]() -> HRESULT {
    auto table = std::make_unique<OLEDBCryptoRecordTable<CPolicyAccessor>>(session, crypto);
    // Loading the row first shows that the policy exists, so a wrong id is reported here and no
    // UPDATE is run for it.
    if (!table->Requery(idPolicy)) {
      ReportError(log, CStringW(prefix) + kPolicyMissing);
      return E_FAIL;
    }
    // Has to come after Requery and before `set`. Were it to follow `set`, it would wipe out the
    // mark on the new column, and UpdateRow would build a statement with no columns, which the
    // engine rejects.
    table->SetAllStatus(DBSTATUS_S_IGNORE);
    set(static_cast<CPolicyAccessor&>(*table));
    // The qualified name selects the accessor's own UPDATE statement rather than the record
    // table's rowset write. The row is chosen by the id passed here, not by the loaded Field1.
    table->CPolicyAccessor::UpdateRow(idPolicy);
    return S_OK;
  });
}

// The characters of a BSTR up to its first NUL; a null BSTR is empty.
CStringW BstrText(BSTR value) { return value == nullptr ? CStringW() : CStringW(std::u16string_view(value)); }

// The frame of the settings writers: the settings row, every column
// ignored, `set` encrypts the one column, one UPDATE of that column.
template <class Set>
HRESULT WriteSettingsColumn(OLEDBSession& session, CColumnCrypto* crypto, CEventLog* log, const ErrorPrefixes& prefixes,
                            Set&& set) {
  // There is no id to check: the settings are taken from the first row that the default command
  // returns.
  if (crypto == nullptr) return E_POINTER;
  return RunReported(log, prefixes, [&]() -> HRESULT {
    auto table = std::make_unique<OLEDBCryptoRecordTable<CManagerVrel_Data_Accessor>>(session, crypto);
    table->OpenDefault();
    // False on an empty table. No row is inserted in that case; the caller gets E_FAIL and one
    // entry that starts with the database prefix.
    if (!table->MoveFirst()) {
      ReportError(log, CStringW(prefixes.database) + kSettingsMissing);
      return E_FAIL;
    }
    // Same order as in WritePolicyColumn: first ignore all, then let `set` mark its column.
    table->SetAllStatus(DBSTATUS_S_IGNORE);
    set(static_cast<CManagerVrel_Data_Accessor&>(*table), *crypto);
    table->CManagerVrel_Data_Accessor::UpdateRow();
    return S_OK;
  });
}


// Encrypts 1 or 0 straight into the column's buffer and hands the cipher's result to
// MarkEncrypted. Take the column by reference, not a pointer to its buffer, because sizeof must
// give the size of the buffer. All columns are ignored beforehand, so without the MarkEncrypted
// call the new value would not be written.
template <class Column>
void EncryptFlagInto(CColumnCrypto& crypto, VARIANT_BOOL value, Column& column) {
  const LONG flag = FlagValue(value);
  MarkEncrypted(column, crypto.EncryptInt(&flag, column.value, sizeof column.value));
}

}  // namespace

// Has separate texts for database and cipher failures, and an empty third prefix. The no-row text
// is logged as it stands, with no prefix before it.
HRESULT ReadPolicyViewHtmlInfo(VARIANT_BOOL* value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto,
                               CEventLog* log) {
  return ReadFlag(value, idPolicy, session, crypto, log, u"SELECT Field10 FROM USysTable4 WHERE Field1=?",
                  {u"Ошибка при обращении к БД get_ViewHtmlInfo: ",
                   u"Криптографическая ошибка при чтении параметров политики: ", u""},
                  u"ViewHtmlInfo прочитать не возможно");
}

HRESULT ReadPolicyPostQuery(VARIANT_BOOL* value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto,
                            CEventLog* log) {
  return ReadFlag(
      value, idPolicy, session, crypto, log, u"SELECT Field11 FROM USysTable4 WHERE Field1=?",
      {u"Ошибка при обращении к БД get_PostQuery: ", u"Криптографическая ошибка при чтении параметров политики: ", u""},
      u"PostQuery прочитать не возможно");
}

HRESULT ReadPolicyProcessingURL(VARIANT_BOOL* value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto,
                                CEventLog* log) {
  static constexpr const char16_t* kPrefix = u"Ошибка получения обработки урлов: ";
  return ReadFlag(value, idPolicy, session, crypto, log, u"SELECT Field12 FROM USysTable4 WHERE Field1=?",
                  {kPrefix, kPrefix, kPrefix}, u"Обработку урлов прочитать не возможно");
}

// Calls the frame directly instead of ReadFlag because the setting is a number: a stored 2 must
// come back as 2, where ReadFlag would turn it into -1.
HRESULT ReadPolicyDynamicFiltration(LONG* value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto,
                                    CEventLog* log) {
  static constexpr const char16_t* kPrefix = u"Ошибка получения get_DynamicFiltration: ";
  return ReadPolicyColumn<CPolicyLongAccessor>(
      value, idPolicy, session, crypto, log, u"SELECT Field13 FROM USysTable4 WHERE Field1=?",
      {kPrefix, kPrefix, kPrefix}, u"Динамическую фильтрацию прочитать не возможно", [](auto& row, LONG& out) {
        LONG stored = 0;
        row.m_pCrypto->Decrypt(row.m_value.value, stored);
        out = stored;
      });
}

HRESULT ReadPolicyContentFiltering(VARIANT_BOOL* value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto,
                                   CEventLog* log) {
  static constexpr const char16_t* kPrefix = u"Ошибка получения фильтрации контента: ";
  return ReadFlag(value, idPolicy, session, crypto, log, u"SELECT Field14 FROM USysTable4 WHERE Field1=?",
                  {kPrefix, kPrefix, kPrefix}, u"Фильтрацию контента прочитать не возможно");
}

HRESULT ReadPolicyTextOnBlockPage(BSTR* value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto,
                                  CEventLog* log) {
  static constexpr const char16_t* kPrefix = u"Ошибка получения текста на заблокированной странице: ";
  return ReadText(value, idPolicy, session, crypto, log, u"SELECT Field15 FROM USysTable4 WHERE Field1=?",
                  {kPrefix, kPrefix, kPrefix}, u"Текст на заблокированной странице прочитать не возможно");
}

HRESULT ReadPolicyUrlRedirect(BSTR* value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto,
                              CEventLog* log) {
  static constexpr const char16_t* kPrefix = u"Ошибка получения адреса перенаправления: ";
  return ReadText(value, idPolicy, session, crypto, log, u"SELECT Field16 FROM USysTable4 WHERE Field1=?",
                  {kPrefix, kPrefix, kPrefix}, u"Адрес перенаправления прочитать не возможно");
}

HRESULT ReadPolicyStealthMode(VARIANT_BOOL* value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto,
                              CEventLog* log) {
  static constexpr const char16_t* kPrefix = u"Ошибка получения режима невидимки: ";
  return ReadFlag(value, idPolicy, session, crypto, log, u"SELECT Field17 FROM USysTable4 WHERE Field1=?",
                  {kPrefix, kPrefix, kPrefix}, u"Режим невидимки прочитать не возможно");
}

// FlagValue matters because the setter takes a LONG: VARIANT_TRUE is -1 and would otherwise be
// stored as -1 instead of 1.
HRESULT WritePolicyProcessingURL(VARIANT_BOOL value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto,
                                 CEventLog* log) {
  return WritePolicyColumn(idPolicy, session, crypto, log, u"Ошибка записи put_ProcessingURL: ",
                           [&](CPolicyAccessor& row) { row.SetProcessingURL(FlagValue(value)); });
}

// Stores the number as given, with no range check, and ReadPolicyDynamicFiltration returns it
// unchanged.
HRESULT WritePolicyDynamicFiltration(LONG value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto,
                                     CEventLog* log) {
  return WritePolicyColumn(idPolicy, session, crypto, log, u"Ошибка записи put_DynamicFiltration: ",
                           [&](CPolicyAccessor& row) { row.SetDynamicFiltration(value); });
}

HRESULT WritePolicyContentFiltering(VARIANT_BOOL value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto,
                                    CEventLog* log) {
  return WritePolicyColumn(idPolicy, session, crypto, log, u"Ошибка записи put_ContentFiltering: ",
                           [&](CPolicyAccessor& row) { row.SetContentFiltering(FlagValue(value)); });
}

// A null BSTR clears the text rather than failing. Characters after an embedded NUL are dropped:
// "ab", NUL, "cd" is stored as "ab".
HRESULT WritePolicyTextOnBlockPage(BSTR value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto,
                                   CEventLog* log) {
  return WritePolicyColumn(idPolicy, session, crypto, log, u"Ошибка при смене текста на заблокированной странце: ",
                           [&](CPolicyAccessor& row) { row.SetTextOnBlockPage(BstrText(value)); });
}

// The setter does the cutting and the caller is not told: of a 600-character URL the first 511 are
// stored and S_OK is returned.
HRESULT WritePolicyUrlRedirect(BSTR value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto,
                               CEventLog* log) {
  return WritePolicyColumn(idPolicy, session, crypto, log, u"Ошибка записи адреса перенаправления: ",
                           [&](CPolicyAccessor& row) { row.SetUrlRedirect(BstrText(value)); });
}

HRESULT WritePolicyStealthMode(VARIANT_BOOL value, LONG idPolicy, OLEDBSession& session, CColumnCrypto* crypto,
                               CEventLog* log) {
  return WritePolicyColumn(idPolicy, session, crypto, log, u"Ошибка записи режима невидимки: ",
                           [&](CPolicyAccessor& row) { row.SetStealthMode(FlagValue(value)); });
}

// Cipher failures have their own text here; a missing settings row is logged under the first one.
HRESULT WriteSettingsDebugLog(VARIANT_BOOL value, OLEDBSession& session, CColumnCrypto* crypto, CEventLog* log) {
  static constexpr const char16_t* kPrefix = u"Ошибка записи параметров ведения системного журнала событий: ";
  return WriteSettingsColumn(
      session, crypto, log,
      {kPrefix, u"Криптографическая ошибка записи параметров ведения системного журнала событий: ", kPrefix},
      [&](CManagerVrel_Data_Accessor& row, CColumnCrypto& cipher) { EncryptFlagInto(cipher, value, row.m_field4); });
}

HRESULT WriteSettingsIdentificationMode(UserIdentificationModes value, OLEDBSession& session, CColumnCrypto* crypto,
                                        CEventLog* log) {
  static constexpr const char16_t* kPrefix = u"Ошибка записи режима идентификации: ";
  return WriteSettingsColumn(
      session, crypto, log, {kPrefix, kPrefix, kPrefix}, [&](CManagerVrel_Data_Accessor& row, CColumnCrypto& cipher) {
        // Keeps the low 16 bits as a signed value: 0x12345 becomes 0x2345, and 0xFFFF becomes -1.
        // Higher bits are dropped without an error.
        const SHORT mode = static_cast<SHORT>(static_cast<LONG>(value) & 0xFFFF);
        // Encrypted from a two-byte SHORT, unlike the flags, which are encrypted from a LONG, so
        // EncryptFlagInto cannot be used for this column.
        MarkEncrypted(row.m_field17, cipher.EncryptShort(&mode, row.m_field17.value, sizeof row.m_field17.value));
      });
}

HRESULT WriteSettingsSafeSearchRedirect(VARIANT_BOOL value, OLEDBSession& session, CColumnCrypto* crypto,
                                        CEventLog* log) {
  // The system's own text: English, and naming the reader, for all three
  // kinds of error.
  static constexpr const char16_t* kPrefix = u"Error in GetSafeSearchRedirect: ";
  return WriteSettingsColumn(
      session, crypto, log, {kPrefix, kPrefix, kPrefix},
      [&](CManagerVrel_Data_Accessor& row, CColumnCrypto& cipher) { EncryptFlagInto(cipher, value, row.m_field16); });
}
