/*
 * Writes the starting rows of a database, one routine per table or group of rows, from constants
 * and the caller's arguments. The ids they return link the rows: the settings row takes a server
 * id, the built-in policy an action id and the switch row a policy id, so the row referred to has
 * to be inserted first. Names and descriptions of the policy and the ports go through the string
 * table, and their rows hold string ids; the actions carry their texts in their own columns. The
 * switch row alone also depends on the registry.
 */
#include "provisioning/initial_contents.h"

#include "manager/hook_support.h"
#include "restrictions/switch_columns.h"
#include "schema/directory_tables.h"
#include "schema/encrypted_columns.h"
#include "schema/policy_accessors.h"
#include "schema/policy_children.h"
#include "schema/policy_row.h"
#include "schema/settings_row.h"
#include "schema/strings.h"
#include "support/database_settings.h"
#include "support/shared_record_sets.h"

namespace Qub::Provisioning {

namespace {

using Qub::Manager::LastInsertedId;
using Qub::Restrictions::UserSwitch;
using Qub::Schema::ActionTable;
using Qub::Schema::ServicePortsTable;
using Qub::Schema::SystemPolicyTable;

// The English text comes first here, the reverse of LocalizedText. Both members are plain
// pointers, so swapped texts would compile and land in the wrong columns.
struct Action {
  LONG allow;
  LONG monitoring;
  const char16_t* english;  // Field4
  const char16_t* russian;  // Field5
};

// The position is 2 * allow + monitoring: "Allow" has 1 and 0 and stands at index 2. InsertActions
// returns ids by the same position, so reordering these entries changes which action a caller
// picks.
constexpr Action kActions[] = {
    {0, 0, u"Block", u"Блокировать без записи в журнал"},
    {0, 1, u"Block and save", u"Блокировать и записать в журнал"},
    {1, 0, u"Allow", u"Разрешить без записи в журнал"},
    {1, 1, u"Allow and save", u"Разрешить и записать в журнал"},
};

constexpr LocalizedText kBuiltInPolicyName = {u"Все запрещено", u"Block access"};
// The English text says the opposite of the Russian one about statistics;
// both are the texts installed databases hold.
constexpr LocalizedText kBuiltInPolicyDescription = {
    u"Доступ запрещен ко всем доменным адресам. Статистика запросов ведется. Режим фильтрации встроенный, "
    u"редактированию не подлежит.",
    u"Deny access to all URLs. Statistics are disabled. This is built-in policy and it's not editing."};

struct ServicePort {
  LONG port;
  LocalizedText name;
  LocalizedText description;
};

// The eight receiving protocols come first, then the five for sending; rows are inserted in this
// order. A line feed inside a description is part of the text.
constexpr ServicePort kServicePorts[] = {
    {110,
     {u"Прием/отправка: POP3", u"Receiving/Sending: POP3"},
     {u"Прием почтовых сообщений через все почтовые программы\nпо протоколу POP3",
      u"Receiving mail using POP3 protocol"}},
    {109,
     {u"Прием/отправка: POP2", u"Receiving/Sending: POP2"},
     {u"Прием почтовых сообщений через все почтовые программы\nпо протоколу POP2",
      u"Receiving mail using POP2 protocol"}},
    {143,
     {u"Прием/отправка: IMAP", u"Receiving/Sending: IMAP"},
     {u"Почтовые сообщения по протоколу IMAP", u"Receiving mail using IMAP protocol"}},
    {220,
     {u"Прием/отправка: IMAP3", u"Receiving/Sending: IMAP3"},
     {u"Почтовые сообщения по протоколу IMAP3", u"Receiving mail using IMAP3 protocol"}},
    {406,
     {u"Прием/отправка: IMSP", u"Receiving/Sending: IMSP"},
     {u"Почтовые сообщения по протоколу IMSP", u"Receiving mail using IMSP protocol"}},
    {585,
     {u"Прием/отправка: IMSP-1", u"Receiving/Sending: IMSP-1"},
     {u"Почтовые сообщения по протоколу IMSP-1", u"Receiving mail using IMSP-1 protocol"}},
    {993,
     {u"Прием/отправка: IMSP-2", u"Receiving/Sending: IMSP-2"},
     {u"Почтовые сообщения по протоколу IMSP-2", u"Receiving mail using IMSP-2 protocol"}},
    {995,
     {u"Прием/отправка: POP3S", u"Receiving/Sending: POP3S"},
     {u"Почтовые сообщения по протоколу POP3S", u"Receiving mail using POP3S protocol"}},
    {25,
     {u"Прием/отправка: SMTP", u"Receiving/Sending: SMTP"},
     {u"Отправка почтовых сообщений через все почтовые программы\nпо протоколу SMTP", u"Sending mail via SMTP"}},
    {174,
     {u"Прием/отправка: MAILQ", u"Receiving/Sending: MAILQ"},
     {u"Отправка почтовых сообщений по протоколу MAILQ", u"Sending mail via MAILQ"}},
    {209,
     {u"Прием/отправка: QMTP", u"Receiving/Sending: QMTP"},
     {u"Отправка почтовых сообщений по протоколу QMTP", u"Sending mail via QMTP"}},
    {465,
     {u"Прием/отправка: SMTPS", u"Receiving/Sending: SMTPS"},
     {u"Отправка почтовых сообщений по протоколу SMTPS", u"Sending mail via SMTPS"}},
    {587, {u"Прием/отправка: submission", u"Receiving/Sending: submission"}, {u"submission", u"submission"}},
};

// Whether the switch is on in the hive of `userSid`: its own value (the
// first of the switch's values) holds the data that turns it on. A busy
// registry throws _com_error(HRESULT_FROM_WIN32(ERROR_BUSY)) rather than
// reading the switch as off.
bool SwitchIsOn(UserSwitch userSwitch, const std::u16string& userSid) {
  // Only the first value of the switch decides; further values that ValuesOf may list for it are
  // not looked at.
  const Qub::Restrictions::UserPolicyValue& own = *Qub::Restrictions::ValuesOf(userSwitch).values[0];
  // The path starts with the SID because the hive is reached through HKEY_USERS, which allows
  // reading a user other than the one running this process.
  const std::u16string key = userSid + u"\\" + own.key;
  DWORD value = 0;
  bool busy = false;
  const bool read = ReadRegistryDword(HKEY_USERS, key.c_str(), own.name, value, &busy);
  // Tested before the result is used, since a busy registry must end the call and not pass for a
  // missing value.
  if (busy) throw _com_error(HRESULT_FROM_WIN32(ERROR_BUSY));
  // `read` has to be part of the test: `value` starts at 0, so a failed read could otherwise match
  // a switch whose data is 0.
  return read && value == own.data;
}

}  // namespace

// The Russian text goes first because adding it creates the id that the English text is then
// stored under. If the greatest id is 40, both texts end up under 41. A failure in the second step
// leaves the Russian text in place until the caller aborts.
LONG AddLocalizedText(const LocalizedText& text, Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  const LONG id = AddStringForLocality(text.russian, session, &crypto);
  SetString(id, kEnglish, text.english, session, &crypto);
  return id;
}

// With 40 as the greatest id, the writes are 41 Russian, 42 Russian, 41 English, 42 English.
// Callers unpack the result by position, name before description.
std::array<LONG, 2> AddLocalizedNameAndDescription(const LocalizedText& name, const LocalizedText& description,
                                                   Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  const LONG nameId = AddStringForLocality(name.russian, session, &crypto);
  const LONG descriptionId = AddStringForLocality(description.russian, session, &crypto);
  SetString(nameId, kEnglish, name.english, session, &crypto);
  SetString(descriptionId, kEnglish, description.english, session, &crypto);
  return {nameId, descriptionId};
}

// Tries to step onto a first row instead of counting; no row to step onto means the list is empty.
bool ServerListIsEmpty(Qub::OLEDB::OLEDBSession& session) {
  Qub::OLEDB::OLEDBRecordSet<CServerTarnAccessor> servers(session);
  return !servers.MoveFirst();
}

// Takes no cipher context, unlike the other insert routines here: the address and port are written
// without one.
LONG InsertFirstServer(Qub::OLEDB::OLEDBSession& session, const CStringW& address, LONG port) {
  Qub::OLEDB::OLEDBRecordSet<CServerTarnAccessor> servers(session, false);
  CServerTarnAccessor::SetAddress(servers, address);
  servers.m_port = {port, DBSTATUS_S_OK, 0};
  servers.m_order = {1, DBSTATUS_S_OK, 0};
  CServerTarnAccessor::InsertRow(servers);
  return LastInsertedId(session);
}

bool SettingsTableIsEmpty(Qub::OLEDB::OLEDBSession& session) { return GetRowCount(session, u"USysTable1") == 0; }

// `serverId` must come from a server row that exists already, such as the one InsertFirstServer
// has just added.
void InsertSettingsRow(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, LONG serverId, LONG locality,
                       bool safeSearchRedirect, SHORT identificationMode) {
  OLEDBCryptoRecordTable<CManagerVrelAccessor> row(session, &crypto);
  row.SetDefaults(serverId, Stop, locality, safeSearchRedirect, identificationMode);
  // The qualified name picks the accessor's own InsertRow, whatever the record table class
  // declares under that name.
  row.CManagerVrelAccessor::InsertRow();
}

std::array<LONG, 4> InsertActions(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  std::array<LONG, 4> ids{};
  OLEDBCryptoRecordSet<CActionAccessor> row(session, &crypto, false);
  // The bound is the size of the result, not of kActions. A fifth action would be left out until
  // the array size in the return type grows too.
  for (size_t i = 0; i < ids.size(); ++i) {
    const Action& action = kActions[i];
    ActionTable::SetAllow(row, action.allow);
    ActionTable::SetMonitoring(row, action.monitoring);
    // The size comes from the bound column itself, so the limit for the encrypted text follows if
    // the column's buffer changes.
    Qub::SetEncryptedString<sizeof row.m_description.value>(&crypto, action.english, row.m_description);
    Qub::SetEncryptedString<sizeof row.m_descriptionLocalized.value>(&crypto, action.russian,
                                                                      row.m_descriptionLocalized);
    ActionTable::InsertRow(row);
    ids[i] = LastInsertedId(session);
  }
  return ids;
}

// Adds the two texts before the policy row, which needs their ids. LastInsertedId is therefore
// asked after the row's own insert, with no other insert in between.
LONG InsertBuiltInPolicy(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, LONG action,
                         const Qub::Manager::CManager::PolicyDefaults& defaults) {
  const auto [nameId, descriptionId] =
      AddLocalizedNameAndDescription(kBuiltInPolicyName, kBuiltInPolicyDescription, session, crypto);
  OLEDBCryptoRecordSet<CPolicyAccessor> row(session, &crypto, false);
  // One action fills all three columns, so the policy treats every outcome of a URL lookup alike.
  row.m_field2.value = action;
  row.m_field3.value = action;
  row.m_field9.value = action;
  row.m_field4.value = nameId;
  row.m_field5.value = descriptionId;
  // Boolean defaults are turned into 1 or 0, while the dynamic filtration, block page text and
  // redirect settings pass through as they are. The GUID is a constant rather than newly made,
  // which gives this policy the same identity in each database.
  row.SetDenyBanner(1)
      .SetAllowCookies(1)
      .SetStandard(1)
      .SetViewHtmlInfo(defaults.m_viewHtmlInfo ? 1 : 0)
      .SetPostQuery(0)
      .SetProcessingURL(defaults.m_processingURL ? 1 : 0)
      .SetDynamicFiltration(defaults.m_dynamicFiltration)
      .SetContentFiltering(defaults.m_contentFiltering ? 1 : 0)
      .SetTextOnBlockPage(defaults.m_textOnBlockPage)
      .SetUrlRedirect(defaults.m_urlRedirect)
      .SetStealthMode(defaults.m_stealthMode ? 1 : 0)
      .SetGuid(kBuiltInPolicyGuid)
      .SetBaseGuid(GUID_NULL)
      .SetStandbyMode(Online)
      .SetStandbyTime(0.0);
  row.InsertRow();
  return LastInsertedId(session);
}

// Each port uses two new string ids: if port 110 gets 41 and 42, port 109 gets 43 and 44.
void InsertServicePorts(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  OLEDBCryptoRecordSet<CServicePortsAccessor> row(session, &crypto, false);
  for (const ServicePort& port : kServicePorts) {
    const auto [nameId, descriptionId] = AddLocalizedNameAndDescription(port.name, port.description, session, crypto);
    ServicePortsTable::SetPort(row, port.port);
    row.m_idName = {nameId, DBSTATUS_S_OK, 0};
    row.m_idDescription = {descriptionId, DBSTATUS_S_OK, 0};
    ServicePortsTable::InsertRow(row);
  }
}

// An empty `userSid` gives a row with every switch at 0 and leaves the registry unread.
void InsertSwitchRow(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, LONG policy,
                     const std::u16string& userSid) {
  OLEDBCryptoRecordSet<CSystemPolicyAccessor> row(session, &crypto, false);
  row.m_idPolicy = {policy, DBSTATUS_S_OK, 0};
  // The index is cast to UserSwitch, so its enumerators have to run from 0 without gaps up to
  // kUserSwitchCount.
  for (size_t i = 0; i < Qub::Restrictions::kUserSwitchCount; ++i) {
    const bool on = !userSid.empty() && SwitchIsOn(static_cast<UserSwitch>(i), userSid);
    Qub::Restrictions::SetSwitch(row, static_cast<UserSwitch>(i), on ? 1 : 0);
  }
  // Inserted after the whole loop, so an exception from a busy registry leaves no partly filled
  // row behind.
  SystemPolicyTable::InsertRow(row);
}

}  // namespace Qub::Provisioning
