// Accessors of the directory and list tables: user groups, users, actions,
// categories and their search terms, file types and their extensions,
// service ports, the categorisation servers and the localized strings.
//
// Each class is one view in the shape of the other accessors: a record of
// value, status and length per column, bound by ordinal; a default command;
// and the stored command that Requery reruns with the integer parameter.
// Encrypted columns (StrColumn) hold the Base64 cipher text of the column
// cipher, decrypted with the record set's m_pCrypto; the server list holds
// plain values. A new record has every column ignored with length 0.
#pragma once

#include "support/record_set.h"

// User groups (USysTable3): group id, the group's policy id, encrypted name
// of up to 1023 characters. Requery parameter: group id.
class CGroupAccessor : public CCryptoViewAccessor<CGroupAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3 FROM USysTable3";
  CGroupAccessor() : CCryptoViewAccessor(u"SELECT Field1,Field2,Field3 FROM USysTable3 WHERE Field1=?") {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::I4Column m_idPolicy;
  Qub::OLEDB::StrColumn<3316> m_name;

  BEGIN_COLUMN_MAP(CGroupAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_idPolicy)
    COLUMN_ENTRY(3, m_name)
  END_COLUMN_MAP()
};

// Users (USysTable10): user id, encrypted SID text (up to 99 characters),
// group id, encrypted name (up to 255). The two integers are declared
// first. Requery parameter: user id.
class CUserAccessor : public CCryptoViewAccessor<CUserAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable10";
  CUserAccessor() : CCryptoViewAccessor(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable10 WHERE Field1=?") {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::I4Column m_idGroup;
  Qub::OLEDB::StrColumn<359> m_sid;
  Qub::OLEDB::StrColumn<858> m_name;

  BEGIN_COLUMN_MAP(CUserAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_sid)
    COLUMN_ENTRY(3, m_idGroup)
    COLUMN_ENTRY(4, m_name)
  END_COLUMN_MAP()
};

// Filtering actions (USysTable5): action id, encrypted allow and monitoring
// flags, description and localized description (up to 1023 characters).
// The stored command has no "?".
class CActionAccessor : public CCryptoViewAccessor<CActionAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3,Field4,Field5 FROM USysTable5";
  CActionAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::StrColumn<45> m_allow;
  Qub::OLEDB::StrColumn<45> m_monitoring;
  Qub::OLEDB::StrColumn<3316> m_description;
  Qub::OLEDB::StrColumn<3316> m_descriptionLocalized;

  BEGIN_COLUMN_MAP(CActionAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_allow)
    COLUMN_ENTRY(3, m_monitoring)
    COLUMN_ENTRY(4, m_description)
    COLUMN_ENTRY(5, m_descriptionLocalized)
  END_COLUMN_MAP()
};

// Categories (USysTable7): row id, encrypted category number, string id of
// the name. Requery parameter: a policy id (the categories linked to it).
class CCategoryAccessor : public CCryptoViewAccessor<CCategoryAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3 FROM USysTable7";
  CCategoryAccessor()
      : CCryptoViewAccessor(
            u"SELECT Field1,Field2,Field3 FROM USysTable7 WHERE Field1 IN (SELECT Field2 FROM USysTable6 WHERE "
            u"Field1 = ?)") {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::StrColumn<45> m_number;
  Qub::OLEDB::I4Column m_idString;

  BEGIN_COLUMN_MAP(CCategoryAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_number)
    COLUMN_ENTRY(3, m_idString)
  END_COLUMN_MAP()
};

// Search terms (USysTable8): term id, encrypted term (up to 511
// characters), category row id; declared id, category, term. Requery
// parameter: category row id.
class CTermsAccessor : public CCryptoViewAccessor<CTermsAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3 FROM USysTable8";
  CTermsAccessor() : CCryptoViewAccessor(u"SELECT Field1,Field2,Field3 FROM USysTable8 WHERE Field3 = ?") {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::I4Column m_idCategory;
  Qub::OLEDB::StrColumn<1677> m_term;

  BEGIN_COLUMN_MAP(CTermsAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_term)
    COLUMN_ENTRY(3, m_idCategory)
  END_COLUMN_MAP()
};

// File types (USysTable19): file-type id, string id of the name, encrypted
// content type. Requery parameter: file-type id.
class CFileTypesAccessor : public CCryptoViewAccessor<CFileTypesAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3 FROM USysTable19";
  CFileTypesAccessor() : CCryptoViewAccessor(u"SELECT Field1,Field2,Field3 FROM USysTable19 WHERE Field1=?") {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::I4Column m_idString;
  Qub::OLEDB::StrColumn<45> m_contentType;

  BEGIN_COLUMN_MAP(CFileTypesAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_idString)
    COLUMN_ENTRY(3, m_contentType)
  END_COLUMN_MAP()
};

// File types with their names in the locality of the settings row: id,
// encrypted name, encrypted content type. A type whose name has no string
// in that locality is not returned. Requery parameter: file-type id.
class CFileTypesStringAccessor : public CCryptoViewAccessor<CFileTypesStringAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT USysTable19.Field1,USysTable32.Field4,USysTable19.Field3 FROM USysTable19,USysTable32,USysTable1 WHERE "
      u"(USysTable19.Field2=USysTable32.Field2) AND (USysTable32.Field3=USysTable1.Field6)";
  CFileTypesStringAccessor()
      : CCryptoViewAccessor(
            u"SELECT USysTable19.Field1,USysTable32.Field4,USysTable19.Field3 FROM USysTable19,USysTable32,USysTable1 "
            u"WHERE (USysTable19.Field1=?) AND (USysTable19.Field2=USysTable32.Field2) AND "
            u"(USysTable32.Field3=USysTable1.Field6)") {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::StrColumn<3316> m_name;
  Qub::OLEDB::StrColumn<45> m_contentType;

  BEGIN_COLUMN_MAP(CFileTypesStringAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_name)
    COLUMN_ENTRY(3, m_contentType)
  END_COLUMN_MAP()
};

// File extensions (USysTable20): extension id, file-type id, encrypted
// extension without its dot (up to 64 characters), string id of the
// description. Requery parameter: file-type id, or the extension id with
// kSelectByIdSql.
class CExtensionAccessor : public CCryptoViewAccessor<CExtensionAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable20";
  static constexpr const char16_t* kSelectByIdSql =
      u"SELECT Field1,Field2,Field3,Field4 FROM USysTable20 WHERE (Field1=?)";
  CExtensionAccessor() : CCryptoViewAccessor(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable20 WHERE (Field2=?)") {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::I4Column m_idFileType;
  Qub::OLEDB::StrColumn<244> m_extension;
  Qub::OLEDB::I4Column m_idString;

  BEGIN_COLUMN_MAP(CExtensionAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_idFileType)
    COLUMN_ENTRY(3, m_extension)
    COLUMN_ENTRY(4, m_idString)
  END_COLUMN_MAP()
};

// Service ports (USysTable22): row id, encrypted port number, string ids of
// the name and of the description. Requery parameter: a policy id (the
// ports linked to it).
class CServicePortsAccessor : public CCryptoViewAccessor<CServicePortsAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable22";
  CServicePortsAccessor()
      : CCryptoViewAccessor(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable22 WHERE Field1 IN (SELECT Field2 FROM "
                            u"USysTable23 WHERE Field1=?)") {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::StrColumn<45> m_port;
  Qub::OLEDB::I4Column m_idName;
  Qub::OLEDB::I4Column m_idDescription;

  BEGIN_COLUMN_MAP(CServicePortsAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_port)
    COLUMN_ENTRY(3, m_idName)
    COLUMN_ENTRY(4, m_idDescription)
  END_COLUMN_MAP()
};

// The categorisation servers (USysTable14), plain values: server id,
// address (up to 511 characters), port, place in the order of preference.
// The default command reads them in ascending order of that place.
// Requery parameter: server id.
class CServerTarnAccessor : public CVusViewAccessor<CServerTarnAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field1, Field2, Field3, Field4 FROM USysTable14 ORDER BY Field4";
  static constexpr size_t kMaxAddress = 511;
  CServerTarnAccessor()
      : CVusViewAccessor(u"SELECT Field1, Field2, Field3, Field4 FROM USysTable14 WHERE Field1 = ?") {}

  // Copies at most the first 511 characters of `address` into the record's
  // address, terminated, with status DBSTATUS_S_OK and the length in bytes
  // (two per character). Returns `recordSet`.
  static Qub::OLEDB::IOLEDBRecordSet<CServerTarnAccessor>& SetAddress(
      Qub::OLEDB::IOLEDBRecordSet<CServerTarnAccessor>& recordSet, CStringW address);
  // Inserts one server row from the record: the address as a bound text
  // parameter, port and order as numbers. Runs through the record set's
  // Open without binding, which closes what it had open. Throws
  // Qub::OLEDB::ExceptionDB when the statement fails.
  static void InsertRow(Qub::OLEDB::IOLEDBRecordSet<CServerTarnAccessor>& recordSet);

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::WStrColumn<1024> m_address;
  Qub::OLEDB::I4Column m_port;
  Qub::OLEDB::I4Column m_order;

  BEGIN_COLUMN_MAP(CServerTarnAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_address)
    COLUMN_ENTRY(3, m_port)
    COLUMN_ENTRY(4, m_order)
  END_COLUMN_MAP()
};

// Localized strings (USysTable32): row id, string id, encrypted locality,
// encrypted text (up to 1023 characters). Requery parameter: a string id;
// the stored command returns its one row in the locality of the settings
// row. The routines over this table are in schema/strings.h.
class CStringsAccessor : public CCryptoViewAccessor<CStringsAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable32";
  static constexpr size_t kMaxText = 1023;
  CStringsAccessor()
      : CCryptoViewAccessor(
            u"SELECT USysTable32.Field1,USysTable32.Field2,USysTable32.Field3,USysTable32.Field4 FROM "
            u"USysTable32,USysTable1 WHERE (USysTable32.Field2=?) AND (USysTable32.Field3=USysTable1.Field6) "
            u"LIMIT 1") {}

  // Stores `text` in the record's text column, cut to its first 1023
  // characters. Throws Qub::ExceptionCrypto when the cipher fails.
  static Qub::OLEDB::IOLEDBRecordSet<CStringsAccessor>& SetText(
      Qub::OLEDB::IOLEDBRecordSet<CStringsAccessor>& recordSet, const CStringW& text);
  // Writes the columns of the record not marked DBSTATUS_S_IGNORE into the
  // row of (`idString`, `locality`), `locality` being the cipher text of
  // the locality. Runs through Open without binding. Throws
  // Qub::ExceptionCrypto when a text to be written is not cipher text, and
  // Qub::OLEDB::ExceptionDB when the statement fails.
  static void UpdateRow(Qub::OLEDB::IOLEDBRecordSet<CStringsAccessor>& recordSet, LONG idString,
                        const CStringW& locality);
  // The statement UpdateRow runs.
  static CStringW GetUpdateSql(const CStringsAccessor& record, LONG idString, const CStringW& locality);

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::I4Column m_idString;
  Qub::OLEDB::StrColumn<45> m_locality;
  Qub::OLEDB::StrColumn<3316> m_text;

  BEGIN_COLUMN_MAP(CStringsAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_idString)
    COLUMN_ENTRY(3, m_locality)
    COLUMN_ENTRY(4, m_text)
  END_COLUMN_MAP()
};
