// The rows of a new database, written by IDBInit::Init in this order: the
// first categorisation server, the settings row, the filter times, the four
// filtering actions, the built-in policy with its texts, the default
// policy, the built-in policy's work times, the thirteen mail service ports
// and the built-in policy's Windows switch row.
//
// Every routine runs its statements on the caller's session inside the
// caller's transaction and opens none (nor aborts one); encrypted columns
// are written with the caller's cipher context. Database failures are
// thrown as Qub::OLEDB::ExceptionDB, cipher failures as Qub::ExceptionCrypto.
// One thread at a time per session and context.
#pragma once

#include <array>
#include <string>

#include "manager/manager.h"
#include "module/manager_interfaces.h"
#include "platform/com/atlstr.h"
#include "platform/com/guid.h"
#include "support/column_crypto.h"
#include "support/data_source.h"

namespace Qub::Provisioning {

// The localities of the string table: Russian texts and English texts.
inline constexpr LONG kRussian = 1;
inline constexpr LONG kEnglish = 2;

// The GUID of the built-in policy ("Все запрещено" / "Block access").
inline constexpr GUID kBuiltInPolicyGuid = MakeGuid("25D8A183-6F75-4F9E-9611-9D212E910A70");

// One visible text in both languages.
struct LocalizedText {
  const char16_t* russian;
  const char16_t* english;
};

// Adds `text` under a new string id (one above the greatest in the table):
// the Russian text in locality 1, then the English text under the same id
// in locality 2. Returns the id.
LONG AddLocalizedText(const LocalizedText& text, Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto);

// A name and a description: both Russian texts first (the description's id
// is the name's plus one), then both English texts. Returns the two ids.
std::array<LONG, 2> AddLocalizedNameAndDescription(const LocalizedText& name, const LocalizedText& description,
                                                   Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto);

// The whole week, days 0 to 6, each from 0 to 86400 seconds: the filter
// times and the built-in policy's work times of a new database.
inline constexpr WORKTIME kWholeWeek[7] = {{0, 0, 86400}, {1, 0, 86400}, {2, 0, 86400}, {3, 0, 86400},
                                           {4, 0, 86400}, {5, 0, 86400}, {6, 0, 86400}};

// True when the categorisation server list (USysTable14) holds no row.
bool ServerListIsEmpty(Qub::OLEDB::OLEDBSession& session);
// Inserts the first server: `address` cut to its first 511 characters (a
// bound parameter), `port`, order 1. Returns the new row's id, 0 when the
// session cannot name it.
LONG InsertFirstServer(Qub::OLEDB::OLEDBSession& session, const CStringW& address, LONG port);

// True when the settings table (USysTable1) holds no row.
bool SettingsTableIsEmpty(Qub::OLEDB::OLEDBSession& session);
// Inserts the settings row of a new database: no service ports, debug log
// off, client type 0x2000003, `locality` as given, server `serverId`,
// filter status Stop with no period set now, the safe-search switch,
// `identificationMode`, no proxies.
void InsertSettingsRow(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, LONG serverId, LONG locality,
                       bool safeSearchRedirect, SHORT identificationMode);

// Inserts the four actions ("Block", "Block and save", "Allow", "Allow and
// save") and returns their ids in that order (0 for one the session cannot
// name).
std::array<LONG, 4> InsertActions(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto);

// Adds the built-in policy's name and description and inserts its row:
// `action` for known, unknown and not-found URLs, DenyBanner, AllowCookies
// and Standard 1, PostQuery 0, the other settings from `defaults`, the
// built-in GUID, the null base GUID, online with no standby time. Returns
// the new row's id, 0 when the session cannot name it.
LONG InsertBuiltInPolicy(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, LONG action,
                         const Qub::Manager::CManager::PolicyDefaults& defaults);


// Inserts the thirteen mail service ports, each with its name and
// description in both languages.
void InsertServicePorts(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto);

// Inserts `policy`'s switch row from the restrictions now set in the hive of
// the user `userSid` (HKEY_USERS\<userSid>, 64-bit view): a switch is 1 when
// its own value holds the data that turns it on, else 0 (missing,
// unreadable, another value, or a hive that is not loaded). A registry that
// stays busy throws _com_error(HRESULT_FROM_WIN32(ERROR_BUSY)) and inserts
// nothing: no switch is taken for off because it could not be read.
void InsertSwitchRow(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, LONG policy,
                     const std::u16string& userSid);

}  // namespace Qub::Provisioning
