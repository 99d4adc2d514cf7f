// Accessors of the filtering engine's policy information: the standby
// settings of the policies linked to users, the users' SIDs, the process
// entries of all users, the process, device, file-type and time-limit rules
// of a policy, and the extensions, terms and ports that a policy does not
// link; with the routines that copy, delete and insert the process, device
// and time-limit rows of a policy on the caller's record set.
//
// Each class is one view in the shape of the other accessors (value, status
// and length per column, bound by ordinal; default and stored command). The
// STR columns hold Base64 cipher text. A record set and its cipher context
// serve one thread at a time; the routines open no transaction.
#pragma once

#include "platform/com/atlstr.h"
#include "platform/com/guid.h"
#include "support/column_crypto.h"
#include "support/record_set.h"

// The encrypted standby mode (2-byte EnumStandbyMode) and standby time
// (DATE) of the policy of each user linked through USysView1.
class CPolicyNearStandbyPCAccessor : public CCryptoViewAccessor<CPolicyNearStandbyPCAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT USysTable4.Field20,USysTable4.Field21 FROM USysTable4,USysView1 WHERE USysTable4.Field1=USysView1.Field1";
  CPolicyNearStandbyPCAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  Qub::OLEDB::StrColumn<42> m_standbyMode;
  Qub::OLEDB::StrColumn<52> m_standbyTime;

  BEGIN_COLUMN_MAP(CPolicyNearStandbyPCAccessor)
    COLUMN_ENTRY(1, m_standbyMode)
    COLUMN_ENTRY(2, m_standbyTime)
  END_COLUMN_MAP()
};

// The encrypted SIDs of the users (USysTable10.Field2). Requery parameter:
// the user's row id.
class CShortUserAccessor : public CCryptoViewAccessor<CShortUserAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field2 FROM USysTable10";
  CShortUserAccessor() : CCryptoViewAccessor(u"SELECT Field2 FROM USysTable10 WHERE Field1=?") {}

  Qub::OLEDB::StrColumn<359> m_sid;

  BEGIN_COLUMN_MAP(CShortUserAccessor)
    COLUMN_ENTRY(1, m_sid)
  END_COLUMN_MAP()
};

// The encrypted SID of a user and the encrypted name of a process entry of
// that user's policy, for one access kind: "?ACCESS" takes the cipher text
// of the 2-byte kind. Its record sets are always built with that statement
// filled.
class CAllProcessesAccessor : public CCryptoViewAccessor<CAllProcessesAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT USysView1.Field2,USysTable34.Field3 FROM USysTable34,USysView1 WHERE USysTable34.Field2=USysView1.Field1 "
      u"AND USysTable34.Field4='?ACCESS'";
  CAllProcessesAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  Qub::OLEDB::StrColumn<6593> m_sid;
  Qub::OLEDB::StrColumn<6593> m_process;

  BEGIN_COLUMN_MAP(CAllProcessesAccessor)
    COLUMN_ENTRY(1, m_sid)
    COLUMN_ENTRY(2, m_process)
  END_COLUMN_MAP()
};

// The layout of the process and device rules: id, policy id, encrypted name
// (up to 2047 characters), encrypted 2-byte access kind.
template <class T>
class CPolicyRuleAccessor : public CCryptoViewAccessor<T> {
 public:
  explicit CPolicyRuleAccessor(const char16_t* storedCommand) : CCryptoViewAccessor<T>(storedCommand) {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::I4Column m_idPolicy;
  Qub::OLEDB::StrColumn<6593> m_name;
  Qub::OLEDB::StrColumn<42> m_access;

  template <class F>
  void ForEachColumn(F&& column) {
    column(static_cast<ULONG>(1), m_id);
    column(static_cast<ULONG>(2), m_idPolicy);
    column(static_cast<ULONG>(3), m_name);
    column(static_cast<ULONG>(4), m_access);
  }
};

// Process rules (USysTable34); access: 0 allow, 1 AllBlock (RunBlock),
// 2 NetworkBlock. Requery parameter: the row id.
class CProcessesAccessor : public CPolicyRuleAccessor<CProcessesAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable34";
  CProcessesAccessor() : CPolicyRuleAccessor(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable34 WHERE Field1=?") {}

  // The selection of a policy's rules.
  static CStringW GetSelectByPolicySql(LONG policy);
  // The selection of the rules of the policy with `policyGuid`.
  static CStringW GetSelectByPolicyGuidSql(const GUID& policyGuid, CColumnCrypto* crypto);
  // The number of those rules: 0 for a GUID that names no policy. Throws
  // Qub::OLEDB::ExceptionDB on a database error (never counted as 0).
  static LONG GetCountByPolicyGuid(const GUID& policyGuid, Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto);
  // Gives `newPolicy` a copy of the rules of `basePolicy`.
  static void GetCopyFromBasePolicySql(Qub::OLEDB::IOLEDBRecordSet<CProcessesAccessor>& recordSet, LONG newPolicy,
                                       LONG basePolicy);
  static void DeleteByPolicy(Qub::OLEDB::IOLEDBRecordSet<CProcessesAccessor>& recordSet, LONG policy);
  // Inserts the record's policy id, name and access as a new rule.
  static void InsertRow(Qub::OLEDB::IOLEDBRecordSet<CProcessesAccessor>& recordSet);
};

// Device rules (USysTable35); access: 0 DeviceAllow, 1 DeviceAllBlock,
// 2 OnlyOneBlock. Requery parameter: the row id.
class CDevicesAccessor : public CPolicyRuleAccessor<CDevicesAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable35";
  CDevicesAccessor() : CPolicyRuleAccessor(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable35 WHERE Field1=?") {}

  static CStringW GetSelectByPolicySql(LONG policy);
  static CStringW GetSelectByPolicyGuidSql(const GUID& policyGuid, CColumnCrypto* crypto);
  static LONG GetCountByPolicyGuid(const GUID& policyGuid, Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto);
  static void GetCopyFromBasePolicySql(Qub::OLEDB::IOLEDBRecordSet<CDevicesAccessor>& recordSet, LONG newPolicy,
                                       LONG basePolicy);
  static void DeleteByPolicy(Qub::OLEDB::IOLEDBRecordSet<CDevicesAccessor>& recordSet, LONG policy);
  static void InsertRow(Qub::OLEDB::IOLEDBRecordSet<CDevicesAccessor>& recordSet);
};

// Two integers and two encrypted 4-byte integers.
template <class T>
class CTwoIdsTwoValuesAccessor : public CCryptoViewAccessor<T> {
 public:
  explicit CTwoIdsTwoValuesAccessor(const char16_t* storedCommand) : CCryptoViewAccessor<T>(storedCommand) {}

  Qub::OLEDB::I4Column m_first;
  Qub::OLEDB::I4Column m_second;
  Qub::OLEDB::StrColumn<45> m_third;
  Qub::OLEDB::StrColumn<45> m_fourth;

  template <class F>
  void ForEachColumn(F&& column) {
    column(static_cast<ULONG>(1), m_first);
    column(static_cast<ULONG>(2), m_second);
    column(static_cast<ULONG>(3), m_third);
    column(static_cast<ULONG>(4), m_fourth);
  }
};

// The file-type rules of a policy with the content type of each file type:
// policy id, file-type id, the policy's encrypted rule (m_blockUnknown of
// _FILE_TYPE), the encrypted content type. Requery parameter: the policy id.
class CFileTypesAndContentInPolicyAccessor : public CTwoIdsTwoValuesAccessor<CFileTypesAndContentInPolicyAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT T31.Field1,T31.Field2,T31.Field3,T19.Field3 FROM USysTable31 T31,USysTable19 T19 WHERE "
      u"T31.Field2=T19.Field1 AND T31.Field1=?";
  CFileTypesAndContentInPolicyAccessor() : CTwoIdsTwoValuesAccessor(kDefaultCommand) {}
};

// Time limits (USysTable30): id, policy id, encrypted kind and value.
// Requery parameter: the row id.
class CTimeLimitAccessor : public CTwoIdsTwoValuesAccessor<CTimeLimitAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable30";
  CTimeLimitAccessor() : CTwoIdsTwoValuesAccessor(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable30 WHERE Field1=?") {}

  // Gives `newPolicy` a copy of every time limit of `basePolicy`.
  static void GetCopyFromBasePolicySql(Qub::OLEDB::IOLEDBRecordSet<CTimeLimitAccessor>& recordSet, LONG newPolicy,
                                       LONG basePolicy);
  static void GetDeleteByPolicySql(Qub::OLEDB::IOLEDBRecordSet<CTimeLimitAccessor>& recordSet, LONG policy);
  // Inserts the record's policy id, kind and value as a new row.
  static void InsertRow(Qub::OLEDB::IOLEDBRecordSet<CTimeLimitAccessor>& recordSet);
};

// Extensions (USysTable20): id and encrypted text (up to 63 characters).
// Requery parameter: a policy id; the stored command yields the extensions
// that the policy does not link.
class CExtensionSmallAccessor : public CCryptoViewAccessor<CExtensionSmallAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field3 FROM USysTable20";
  CExtensionSmallAccessor()
      : CCryptoViewAccessor(u"SELECT Field1,Field3 FROM USysTable20 WHERE (USysTable20.Field1 NOT IN (SELECT "
                            u"USysTable21.Field2 FROM USysTable21 WHERE USysTable21.Field1=?))") {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::StrColumn<244> m_extension;

  BEGIN_COLUMN_MAP(CExtensionSmallAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_extension)
  END_COLUMN_MAP()
};

// Encrypted terms (up to 511 characters) whose category the policy of the
// parameter does not link.
class CTermsNameAccessor : public CCryptoViewAccessor<CTermsNameAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field2 FROM USysTable8 WHERE Field3 NOT IN (SELECT USysTable6.Field2 FROM USysTable6 WHERE "
      u"USysTable6.Field1=?)";
  CTermsNameAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  Qub::OLEDB::StrColumn<1677> m_term;

  BEGIN_COLUMN_MAP(CTermsNameAccessor)
    COLUMN_ENTRY(1, m_term)
  END_COLUMN_MAP()
};

// Encrypted port numbers of the service ports that the policy of the
// parameter does not link.
class CServicePortsSmallAccessor : public CCryptoViewAccessor<CServicePortsSmallAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field2 FROM USysTable22 WHERE Field1 NOT IN (SELECT USysTable23.Field2 FROM USysTable23 WHERE "
      u"USysTable23.Field1=?)";
  CServicePortsSmallAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  Qub::OLEDB::StrColumn<45> m_port;

  BEGIN_COLUMN_MAP(CServicePortsSmallAccessor)
    COLUMN_ENTRY(1, m_port)
  END_COLUMN_MAP()
};
