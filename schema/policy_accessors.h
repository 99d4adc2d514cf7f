// Accessors of single policy and settings values, of the default policy,
// of URL categories and cached or listed URL types, of the accepted client
// modules, of the two joined views of a user's policy, and of the
// per-policy child tables (Windows switches, file-type rules, category,
// extension and port links) and the filter schedule.
//
// Each class is one view: its record (value, status, length per column,
// bound by ordinal), its default command and, for views, the stored command
// that Requery reruns with the integer parameter. Encrypted columns hold
// the Base64 cipher text of the column cipher; callers decrypt them with
// the record set's cipher context (m_pCrypto). A new record has every column
// ignored (DBSTATUS_S_IGNORE) with length 0; SetAllStatus comes from the
// column map. Record sets over these classes belong to one thread at a
// time.
#pragma once

#include "support/record_set.h"

// ---- One-column views of a policy row (parameter: the policy id) ----------
//
// Users construct a record set with a statement of the same form for the
// column they need ("SELECT Field17 FROM USysTable4 WHERE Field1=?"), which
// replaces the stored command, then Requery it with the policy id.

// An encrypted 4-byte flag: Field10, Field11, Field12, Field14 or Field17.
class CPolicyBOOLAccessor : public CCryptoViewAccessor<CPolicyBOOLAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field10 FROM USysTable4 WHERE Field1=?";
  CPolicyBOOLAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  Qub::OLEDB::StrColumn<45> m_value;

  BEGIN_COLUMN_MAP(CPolicyBOOLAccessor)
    COLUMN_ENTRY(1, m_value)
  END_COLUMN_MAP()
};

// The encrypted 4-byte DynamicFiltration value (Field13).
class CPolicyLongAccessor : public CCryptoViewAccessor<CPolicyLongAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field13 FROM USysTable4 WHERE Field1=?";
  CPolicyLongAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  Qub::OLEDB::StrColumn<45> m_value;

  BEGIN_COLUMN_MAP(CPolicyLongAccessor)
    COLUMN_ENTRY(1, m_value)
  END_COLUMN_MAP()
};

// The encrypted 2-byte standby mode (Field20).
class CPolicyShortAccessor : public CCryptoViewAccessor<CPolicyShortAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field20 FROM USysTable4 WHERE Field1=?";
  CPolicyShortAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  Qub::OLEDB::StrColumn<42> m_value;

  BEGIN_COLUMN_MAP(CPolicyShortAccessor)
    COLUMN_ENTRY(1, m_value)
  END_COLUMN_MAP()
};

// The encrypted standby time, an OLE DATE (Field21).
class CPolicyDateTimeAccessor : public CCryptoViewAccessor<CPolicyDateTimeAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field21 FROM USysTable4 WHERE Field1=?";
  CPolicyDateTimeAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  Qub::OLEDB::StrColumn<52> m_value;

  BEGIN_COLUMN_MAP(CPolicyDateTimeAccessor)
    COLUMN_ENTRY(1, m_value)
  END_COLUMN_MAP()
};

// The encrypted GUID text of a policy (Field18), up to 49 characters. Also
// opened with kDefaultPolicyGuidSql, the GUID of the default policy.
class CPolicyGUIDAccessor : public CCryptoViewAccessor<CPolicyGUIDAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field18 FROM USysTable4 WHERE Field1=?";
  static constexpr const char16_t* kDefaultPolicyGuidSql =
      u"SELECT USysTable4.Field18 FROM USysTable4,USysTable9 WHERE USysTable4.Field1=USysTable9.Field1";
  CPolicyGUIDAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  // The GUID of the current row: its decrypted text parsed as a braced
  // GUID; GUID_NULL when the column is empty (it decrypts to the empty
  // text) or its text is not a GUID. Throws Qub::ExceptionCrypto when a
  // column that is not empty does not decrypt.
  GUID GetGuid();

  Qub::OLEDB::StrColumn<199> m_value;

  BEGIN_COLUMN_MAP(CPolicyGUIDAccessor)
    COLUMN_ENTRY(1, m_value)
  END_COLUMN_MAP()
};

// An encrypted text of up to 2047 characters: Field15 or Field16.
class CPolicyTextAccessor : public CCryptoViewAccessor<CPolicyTextAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field15 FROM USysTable4 WHERE Field1=?";
  CPolicyTextAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  Qub::OLEDB::StrColumn<6593> m_value;

  BEGIN_COLUMN_MAP(CPolicyTextAccessor)
    COLUMN_ENTRY(1, m_value)
  END_COLUMN_MAP()
};

// ---- One-column view of the settings row ----------------------------------

// One encrypted 4-byte integer of the settings row: the locality by
// default, the filter status with "SELECT Field13 FROM USysTable1". The
// statements have no "?"; the parameter plays no part. IntType is the type
// its users decrypt into (int or long); the layout is the same.
template <class IntType>
class CManagerVrelLongAccessor : public CCryptoViewAccessor<CManagerVrelLongAccessor<IntType>> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field6 FROM USysTable1";
  CManagerVrelLongAccessor() : CCryptoViewAccessor<CManagerVrelLongAccessor<IntType>>(kDefaultCommand) {}

  Qub::OLEDB::StrColumn<45> m_value;

  BEGIN_COLUMN_MAP(CManagerVrelLongAccessor)
    COLUMN_ENTRY(1, m_value)
  END_COLUMN_MAP()
};

// ---- Single-value views ---------------------------------------------------

// The id of the default policy (USysTable9.Field1).
class CDefaultPolicyAccessor : public CCryptoViewAccessor<CDefaultPolicyAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1 FROM USysTable9";
  CDefaultPolicyAccessor() : CCryptoViewAccessor(u"SELECT Field1 FROM USysTable9 WHERE Field1 = ?") {}

  Qub::OLEDB::I4Column m_id;

  BEGIN_COLUMN_MAP(CDefaultPolicyAccessor)
    COLUMN_ENTRY(1, m_id)
  END_COLUMN_MAP()
};

// A category id of a cache entry (USysTable16.Field2).
class CUrlCategoryAccessor : public CCryptoViewAccessor<CUrlCategoryAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field2 FROM USysTable16";
  CUrlCategoryAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  // The lookup of the last blocked URL: the statement of the distinct
  // category row ids cached for `host` or a parent domain that the policy
  // of the user of `sid` does not allow (the SID's and the domains' cipher
  // texts filled in). Throws Qub::ExceptionCrypto when `crypto` is null or
  // the cipher fails.
  static CStringW GetSelectSql(const CStringW& sid, const CStringW& host, CColumnCrypto* crypto);

  Qub::OLEDB::I4Column m_id;

  BEGIN_COLUMN_MAP(CUrlCategoryAccessor)
    COLUMN_ENTRY(1, m_id)
  END_COLUMN_MAP()
};

// The encrypted type of the cache entries and list entries of a host and
// its parent domains. The text is unfinished: it ends in "IN " and its user
// appends the sub-select of the user's policy and fills "?URL" and "?USID"
// with cipher text only.
class CCacheUrlForTypeAccessor : public CCryptoViewAccessor<CCacheUrlForTypeAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field4 FROM USysTable15 WHERE Field2 IN (?URL) UNION SELECT Field3 FROM USysTable17 WHERE Field2 IN "
      u"(?URL) AND Field6 IN ";
  CCacheUrlForTypeAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  // The lookup of the last blocked URL: the finished statement for `host`
  // and the user of `sid`, the distinct encrypted types of the cache entries
  // of the host and its parent domains and of the list entries of the
  // user's policy for them, in no particular order. Throws
  // Qub::ExceptionCrypto when `crypto` is null or the cipher fails.
  static CStringW GetSelectSql(const CStringW& host, const CStringW& sid, CColumnCrypto* crypto);

  Qub::OLEDB::StrColumn<45> m_type;

  BEGIN_COLUMN_MAP(CCacheUrlForTypeAccessor)
    COLUMN_ENTRY(1, m_type)
  END_COLUMN_MAP()
};

// The encrypted identifier of an accepted client module (USysTable11).
// No parameter and no stored command.
class CAuthorizeAccessor : public CCryptoAccessor<CAuthorizeAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1 FROM USysTable11";

  Qub::OLEDB::StrColumn<154> m_module;

  BEGIN_COLUMN_MAP(CAuthorizeAccessor)
    COLUMN_ENTRY(1, m_module)
  END_COLUMN_MAP()
};

// ---- Joined views of a user's policy --------------------------------------

// The allow settings of the policy that applies to a user: the policy of
// the user's group, else the default policy. Before the statement runs,
// every "?TRUE" is replaced by the cipher text of the 4-byte integer 1 and
// every "?USID" by the cipher text of the user's SID. The action code
// (ordinal 4) is 6 or 7 when the known action's Field7 is true (monitored
// or not), else 3 or 4 when it allows, else 1 or 2.
class CCheckAllowForUserAccessor : public CCryptoViewAccessor<CCheckAllowForUserAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT  IdPolicy, UserIsFound, AllowCookies, IIF(TAllow.Field7 = '?TRUE', IIF(TAllow.Field3 = '?TRUE', 6, "
      u"7), IIF(TAllow.Field2 = '?TRUE', IIF(TAllow.Field3 = '?TRUE', 3, 4), IIF(TAllow.Field3 = '?TRUE', 1, 2))), "
      u"IndefiniteAction FROM (SELECT IdPolicy, UserIsFound, AllowCookies, USysTable5.Field2, USysTable5.Field3, "
      u"USysTable5.Field7, IndefiniteAction FROM USysTable5 INNER JOIN (SELECT Field1 AS IdPolicy, Field2, Field7 AS "
      u"AllowCookies, EXISTS(SELECT 1 FROM USysTable10 WHERE Field2 = '?USID') AS UserIsFound, Field9 AS "
      u"IndefiniteAction FROM USysTable4 WHERE Field1 IN (SELECT IIf((SELECT Field3 FROM USysTable10 WHERE "
      u"USysTable10.Field2 = '?USID') IS NULL, USysTable9.Field1, (SELECT Field2 FROM USysTable3 WHERE Field1 IN "
      u"(SELECT Field3 FROM USysTable10 WHERE Field2 = '?USID'))) FROM USysTable9)) AS TPolicy ON TPolicy.Field2 = "
      u"USysTable5.Field1) AS TAllow";
  CCheckAllowForUserAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  // Declared in the order ordinal 1, 2, 4, 3, 5.
  Qub::OLEDB::I4Column m_idPolicy;
  Qub::OLEDB::I2Column m_userIsFound;
  Qub::OLEDB::I4Column m_actionCode;
  Qub::OLEDB::StrColumn<45> m_allowCookies;
  Qub::OLEDB::StrColumn<45> m_indefiniteAction;

  BEGIN_COLUMN_MAP(CCheckAllowForUserAccessor)
    COLUMN_ENTRY(1, m_idPolicy)
    COLUMN_ENTRY(2, m_userIsFound)
    COLUMN_ENTRY(3, m_allowCookies)
    COLUMN_ENTRY(4, m_actionCode)
    COLUMN_ENTRY(5, m_indefiniteAction)
  END_COLUMN_MAP()
};

// The texts and flags the tray shows for a policy: name, DenyBanner,
// AllowCookies and the descriptions of the known and unknown actions, all
// cipher text. Users always give the policy-information statement; the
// default command finds the policy of the group of the user whose
// encrypted SID fills "?USID" and names it by its string in the current
// locality.
class CPolicyInfoAccessor : public CCryptoViewAccessor<CPolicyInfoAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT (SELECT USysTable32.Field4 FROM USysTable32,USysTable1 WHERE USysTable32.Field2=USysTable4.Field4 AND "
      u"USysTable32.Field3=USysTable1.Field6 LIMIT 1) AS Name,USysTable4.Field6 AS DenyBanner,USysTable4.Field7 AS "
      u"AllowCookies,TKnown.Field4 AS DescriptionKnown,TUnknown.Field4 AS DescriptionUnknown FROM USysTable4 INNER "
      u"JOIN USysTable5 AS TKnown ON TKnown.Field1=USysTable4.Field2 INNER JOIN USysTable5 AS TUnknown ON "
      u"TUnknown.Field1=USysTable4.Field3 WHERE USysTable4.Field1 IN (SELECT USysTable3.Field2 FROM "
      u"USysTable3,USysTable10 WHERE USysTable10.Field3=USysTable3.Field1 AND USysTable10.Field2='?USID')";
  CPolicyInfoAccessor() : CCryptoViewAccessor(u"") {}

  // Sets `result` to the policy-information statement of policy `policy`
  // and returns it: one row (none when the policy, its known or its unknown
  // action is missing) of the policy's name (its string in the locality of
  // the settings row), DenyBanner, AllowCookies and the descriptions of its
  // known and unknown actions, all cipher text; with `localized` the
  // localized descriptions (and the columns named NameLoc,
  // DescriptionKnownLoc, DescriptionUnknownLoc).
  static CStringW& GetSelectSql(CStringW& result, LONG policy, bool localized);

  // Declared in the order ordinal 2, 3, 1, 4, 5.
  Qub::OLEDB::StrColumn<45> m_denyBanner;
  Qub::OLEDB::StrColumn<45> m_allowCookies;
  Qub::OLEDB::StrColumn<3316> m_name;  // a localized string: up to 1023 characters
  Qub::OLEDB::StrColumn<3316> m_descriptionKnown;
  Qub::OLEDB::StrColumn<3316> m_descriptionUnknown;

  BEGIN_COLUMN_MAP(CPolicyInfoAccessor)
    COLUMN_ENTRY(1, m_name)
    COLUMN_ENTRY(2, m_denyBanner)
    COLUMN_ENTRY(3, m_allowCookies)
    COLUMN_ENTRY(4, m_descriptionKnown)
    COLUMN_ENTRY(5, m_descriptionUnknown)
  END_COLUMN_MAP()
};

// ---- Per-policy child tables and the filter schedule ----------------------

// The Windows restriction switches of a policy (USysTable33); each switch
// an encrypted 4-byte integer, 0 when the restriction is off.
class CSystemPolicyAccessor : public CCryptoViewAccessor<CSystemPolicyAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8 FROM USysTable33";
  CSystemPolicyAccessor()
      : CCryptoViewAccessor(u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8 FROM USysTable33 WHERE "
                            u"Field1=?") {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::I4Column m_idPolicy;
  Qub::OLEDB::StrColumn<45> m_taskManager;
  Qub::OLEDB::StrColumn<45> m_registryEditor;
  Qub::OLEDB::StrColumn<45> m_controlPanel;
  Qub::OLEDB::StrColumn<45> m_runProgram;
  Qub::OLEDB::StrColumn<45> m_startSearch;
  Qub::OLEDB::StrColumn<45> m_network;

  BEGIN_COLUMN_MAP(CSystemPolicyAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_idPolicy)
    COLUMN_ENTRY(3, m_taskManager)
    COLUMN_ENTRY(4, m_registryEditor)
    COLUMN_ENTRY(5, m_controlPanel)
    COLUMN_ENTRY(6, m_runProgram)
    COLUMN_ENTRY(7, m_startSearch)
    COLUMN_ENTRY(8, m_network)
  END_COLUMN_MAP()
};

// The file-type rules of each policy (USysTable31): policy id, file-type
// id and the encrypted rule (1 when the policy blocks the type).
class CFileTypesInPolicyAccessor : public CCryptoViewAccessor<CFileTypesInPolicyAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3 FROM USysTable31";
  CFileTypesInPolicyAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  Qub::OLEDB::I4Column m_idPolicy;
  Qub::OLEDB::I4Column m_idFileType;
  Qub::OLEDB::StrColumn<45> m_rule;

  BEGIN_COLUMN_MAP(CFileTypesInPolicyAccessor)
    COLUMN_ENTRY(1, m_idPolicy)
    COLUMN_ENTRY(2, m_idFileType)
    COLUMN_ENTRY(3, m_rule)
  END_COLUMN_MAP()
};

// The filter schedule (USysTable25): row id, then the encrypted day of the
// week, start and end of the interval in seconds since midnight.
class CFilterTimesAccessor : public CCryptoViewAccessor<CFilterTimesAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable25";
  CFilterTimesAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::StrColumn<45> m_dayOfWeek;
  Qub::OLEDB::StrColumn<45> m_timeFrom;
  Qub::OLEDB::StrColumn<45> m_timeTo;

  BEGIN_COLUMN_MAP(CFilterTimesAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_dayOfWeek)
    COLUMN_ENTRY(3, m_timeFrom)
    COLUMN_ENTRY(4, m_timeTo)
  END_COLUMN_MAP()
};

// ---- Link tables of a policy (plain, opened as record tables) -------------

// Policy id and the linked row's id.
template <class T>
class CPolicyLinkAccessor : public CVusViewAccessor<T> {
 public:
  CPolicyLinkAccessor() : CVusViewAccessor<T>(u"") {}

  Qub::OLEDB::I4Column m_idPolicy;
  Qub::OLEDB::I4Column m_idLinked;

  template <class F>
  void ForEachColumn(F&& column) {
    column(static_cast<ULONG>(1), m_idPolicy);
    column(static_cast<ULONG>(2), m_idLinked);
  }
};

// Categories allowed by a policy (USysTable6).
class CPolicyCategoryAccessor : public CPolicyLinkAccessor<CPolicyCategoryAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2 FROM USysTable6";
};

// Extensions linked to a policy (USysTable21).
class CPolicyExtensionAccessor : public CPolicyLinkAccessor<CPolicyExtensionAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2 FROM USysTable21";
};

// Service ports linked to a policy (USysTable23).
class CPolicyPortsAccessor : public CPolicyLinkAccessor<CPolicyPortsAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2 FROM USysTable23";
};
