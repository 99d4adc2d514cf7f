// The tray texts: the policy and statistics texts of a user, the locality
// and the debug-log switch.
#include <string>
#include <utility>
#include <vector>

#include "manager/call_boundary.h"
#include "manager/manager.h"
#include "manager/tray_texts.h"
#include "logs/log_accessors.h"
#include "schema/directory_tables.h"
#include "schema/permissions.h"
#include "schema/policy_accessors.h"
#include "schema/settings_row.h"

namespace Qub::Manager {

namespace {

using Placeholders = std::vector<std::pair<std::u16string_view, CStringW>>;

// `pattern` with each placeholder replaced by its value in one pass, so
// that a value (a policy name, say) that holds a placeholder stays as it is.
CStringW FillTemplate(std::u16string_view pattern, const Placeholders& values) {
  // Goes through the pattern from left to right, and at each position the first listed name that
  // matches wins. For "?POLICY" at position 0 with the value "Office", it appends "Office" and
  // moves on to position 7. A name that is the beginning of another would therefore have to be
  // listed after the longer one.
  CStringW result;
  for (size_t i = 0; i < pattern.size();) {
    bool replaced = false;
    for (const auto& [name, value] : values) {
      if (pattern.substr(i, name.size()) == name) {
        result += value;
        i += name.size();
        replaced = true;
        break;
      }
    }
    // No name starts here, so the character is copied as it is, including a question mark that
    // belongs to no placeholder.
    if (!replaced) result += pattern[i++];
  }
  return result;
}

// Decimal digits and the minus sign are ASCII, so widening each char to one UTF-16 unit gives the
// same text.
CStringW Number(long long value) {
  const std::string digits = std::to_string(value);
  return CStringW(std::u16string(digits.begin(), digits.end()));
}

// Two new strings into the outputs, or neither.
HRESULT SetBoth(const CStringW& infoText, const CStringW& fullText, BSTR* info, BSTR* fullInfo) {
  // Both strings are made in locals, and the outputs are written only when both exist.
  // SysFreeString accepts null, so one cleanup serves a failure of either copy.
  BSTR first = nullptr;
  BSTR second = nullptr;
  if (FAILED(CopyToBstr(infoText, &first)) || FAILED(CopyToBstr(fullText, &second))) {
    SysFreeString(first);
    return E_OUTOFMEMORY;
  }
  *info = first;
  *fullInfo = second;
  return S_OK;
}

}  // namespace

// Finds the policy that applies to the SID, then fills the policy template in the language chosen
// by m_locality. The text goes to *fullInfo, while *info gets an empty string.
HRESULT CManager::TrayPolicyInfo(BSTR usid, BSTR* info, BSTR* fullInfo) {
  if (info == nullptr || fullInfo == nullptr) return E_POINTER;
  const CStringW sid = usid != nullptr ? CStringW(usid) : CStringW();
  m_eventLog.Report(CEventLogRecord(u"Получение данных о политике для пользователя: ?", sid,
                                    EVENTLOG_INFORMATION_TYPE, GetProcessUserSid()));
  return RunQuiet(m_eventLog, nullptr, [&]() -> HRESULT {
    try {
      CStringW sql;
      Qub::Schema::GetCheckAllowForUserSql(sql, sid, &m_crypto);
      bool found = false;
      LONG policy = 0;
      bool userKnown = false;
      // With an empty statement no query runs, `found` stays false, and the call fails in the same
      // way as for a query without rows.
      if (!sql.empty()) {
        OLEDBCryptoRecordSet<CCheckAllowForUserAccessor> allow(m_session, &m_crypto, sql.c_str());
        found = allow.MoveFirst();
        // Copied out here because the recordset is closed at the end of this block, before the
        // next query opens.
        policy = allow.m_idPolicy.value;
        userKnown = allow.m_userIsFound.value != 0;
      }
      if (!found) {
        Qub::Schema::ReportError(&m_eventLog, u"Ошибка получения политики для пользователя");
        if (m_session.m_transactionDepth > 0) m_session.AbortTransaction();
        return E_FAIL;
      }
      const LONG locality = m_locality;
      CStringW pattern = TrayText(TrayTextFor(locality, kPolicyTemplateEnglish));
      // A policy can be returned for a user who was not found; the note that the default policy
      // applies then goes in front of the template.
      if (!userKnown) pattern = CStringW(TrayText(TrayTextFor(locality, kDefaultPolicyNoteEnglish))) + pattern;

      CStringW name;
      CStringW known;
      CStringW unknown;
      // These starting values stand when the policy has no row: the name and both actions are
      // empty and cookies read as "Yes".
      LONG cookies = 1;
      // Passes the same test of the locality that TrayTextFor makes, so 0 is told apart from all
      // other values in both places.
      Qub::Schema::GetPolicyInfoSql(sql, policy, locality != 0);
      OLEDBCryptoRecordSet<CPolicyInfoAccessor> row(m_session, &m_crypto, sql.c_str());
      if (row.MoveFirst()) {
        name = DecryptText(m_crypto, row.m_name.value);
        known = DecryptText(m_crypto, row.m_descriptionKnown.value);
        unknown = DecryptText(m_crypto, row.m_descriptionUnknown.value);
        m_crypto.Decrypt(row.m_allowCookies.value, cookies);
      }
      const UINT answer = cookies != 0 ? TrayTextFor(locality, kYesEnglish) : TrayTextFor(locality, kNoEnglish);
      const CStringW text = FillTemplate(pattern, {{u"?POLICY", name},
                                                   {u"?ACTKNOWN", known},
                                                   {u"?ACTUNKNOWN", unknown},
                                                   {u"?COOKIES", CStringW(TrayText(answer))}});
      return SetBoth(CStringW(), text, info, fullInfo);
    } catch (const Qub::OLEDB::ExceptionDB&) {
      // A database error ends here as E_FAIL; exceptions of other types go on to RunQuiet.
      return E_FAIL;
    }
  });
}

// Works in two stages: the SID gives the user's name, and the name then selects the log rows and
// terms to count. Both texts are filled from the same totals.
HRESULT CManager::TrayStatInfo(BSTR usid, BSTR* info, BSTR* fullInfo) {
  if (info == nullptr || fullInfo == nullptr) return E_POINTER;
  const CStringW sid = usid != nullptr ? CStringW(usid) : CStringW();
  m_eventLog.Report(CEventLogRecord(u"Получение статистики для пользователя: ?", sid, EVENTLOG_INFORMATION_TYPE,
                                    GetProcessUserSid()));
  return RunQuiet(m_eventLog, nullptr, [&]() -> HRESULT {
    const LONG locality = m_locality;
    CStringW name;
    {
      const CStringW sql = Qub::Schema::UserTable::GetSelectBySidSql(sid, &m_crypto);
      OLEDBCryptoRecordSet<CUserAccessor> user(m_session, &m_crypto, sql.c_str());
      // An unknown SID is not treated as an error: the answer is a text saying so, in the current
      // language.
      if (!user.MoveFirst()) return CopyToBstr(TrayText(TrayTextFor(locality, kNoUserEnglish)), info);
      name = DecryptText(m_crypto, user.m_name.value);
    }
    long long unblocked = 0;
    long long blocked = 0;
    long long traffic = 0;  // 64 bits: the sum of a busy user's rows passes 2^31
    {
      Qub::OLEDB::OLEDBRecordSet<CLogUrlAccessor> rows(m_session, false);
      CLogUrlAccessor::OpenByUser(rows, name);
      for (bool row = rows.MoveFirst(); row;) {
        // The conditional yields the counter itself, so the increment changes the chosen variable:
        // rows with 1, 0 and 5 give 2 unblocked and 1 blocked.
        ++(rows.m_allowAct.value != 0 ? unblocked : blocked);
        traffic += rows.m_traffic.value;
        row = FetchNextRow(rows);
      }
    }
    // The name is passed as a bound parameter, so quotes in it cannot break the condition.
    const long long terms = GetRowCountWhere(m_session, u"USysTable13", u"Field2=?1", {name});
    const Placeholders values = {{u"?UNBLOCKED", Number(unblocked)},
                                 {u"?BLOCKED", Number(blocked)},
                                 {u"?TRAFFIC", Number(traffic)},
                                 {u"?TERMS", Number(terms)}};
    // One list of values serves both templates. The short one has no ?TERMS, and a value without a
    // placeholder is simply not used.
    return SetBoth(FillTemplate(TrayText(TrayTextFor(locality, kShortStatisticsEnglish)), values),
                   FillTemplate(TrayText(TrayTextFor(locality, kStatisticsEnglish)), values), info, fullInfo);
  });
}

HRESULT CManager::TrayGetLocality(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return RunQuiet(m_eventLog, nullptr, [&] {
    OLEDBCryptoRecordSet<CManagerVrel_Data_Accessor> row(m_session, &m_crypto);
    // Without a settings row, neither the output nor the cached locality is changed.
    if (!row.MoveFirst()) return E_FAIL;
    LONG locality = 0;
    // Decrypted into a local first, so a cipher exception leaves the member and the output as they
    // were.
    m_crypto.Decrypt(row.m_field6.value, locality);
    m_locality = locality;
    *pVal = locality;
    return S_OK;
  });
}

HRESULT CManager::TrayGetDebugLog(VARIANT_BOOL* pVal) {
  return ReadSettingsDebugLog(pVal, m_session, &m_crypto, &m_eventLog);
}

}  // namespace Qub::Manager
