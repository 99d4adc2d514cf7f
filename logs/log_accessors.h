// Accessors of the log tables: the URL log with its categories, the
// search-term log, the unblock requests and the hourly traffic, and the
// database operations that several log methods share.
//
// The log tables hold plain values; only the unblock requests keep their
// two texts as cipher text. Each accessor is one view: a record of value,
// status and length per column bound by ordinal (WStrColumn: UTF-16 text
// in a buffer of the given bytes, terminator included), a default command
// and the stored command that Requery reruns with the integer parameter.
// Outside text (user names) enters statements only as bound parameters.
// Record sets serve one thread at a time; nothing here opens a transaction.
#pragma once

#include <initializer_list>
#include <string_view>

#include "platform/com/atlstr.h"
#include "support/column_crypto.h"
#include "support/record_set.h"

// The URL log (USysTable12), newest first.
class CLogUrlAccessor : public CVusViewAccessor<CLogUrlAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,Field12 FROM USysTable12 "
      u"ORDER BY Field9 DESC";
  CLogUrlAccessor() : CVusViewAccessor(kDefaultCommand) {}

  // Sets `result` to the selection of every column of the rows of one user;
  // the user name is the bound parameter ?1 (see OpenByUser).
  static CStringW& GetSelectByUserSql(CStringW& result, const CStringW& user);
  // Runs that selection for `user` through `recordSet`, with binding.
  static void OpenByUser(Qub::OLEDB::IOLEDBRecordSet<CLogUrlAccessor>& recordSet, const CStringW& user);

  // The rows not yet sent (Field10 = 0).
  static LONG CountNotSent(Qub::OLEDB::OLEDBSession& session);
  // The rows from date1 to date2, both inclusive, in log seconds.
  static LONG CountByDate(Qub::OLEDB::OLEDBSession& session, DATE date1, DATE date2);
  // Sets `result` to the selection of those rows, newest first.
  static CStringW& GetSelectByDateSql(CStringW& result, DATE date1, DATE date2);
  // Deletes the rows older than `date` and, in the same statement run on
  // the table's session, the category rows they own; the caller holds the
  // transaction.
  static void DeleteBefore(Qub::OLEDB::IOLEDBRecordSet<CLogUrlAccessor>& table, DATE date);
  // Sets Field10 to the record's m_sent value in every unsent row older
  // than `date` that also meets `condition` (" AND ..." or empty), fixed
  // text and numbers only.
  static void MarkSentBefore(Qub::OLEDB::IOLEDBRecordSet<CLogUrlAccessor>& table, DATE date,
                             const CStringW& condition = CStringW());
  // (The dates of these operations throw Qub::Logs::QuietFailure when they
  // have no log seconds.)

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::WStrColumn<1024> m_username;
  Qub::OLEDB::WStrColumn<1024> m_domain;
  Qub::OLEDB::WStrColumn<1024> m_page;
  Qub::OLEDB::WStrColumn<2048> m_params;
  Qub::OLEDB::WStrColumn<512> m_process;
  Qub::OLEDB::I4Column m_allowAct;
  Qub::OLEDB::I4Column m_traffic;
  Qub::OLEDB::I4Column m_time;  // local time, seconds since 1970
  Qub::OLEDB::I4Column m_sent;
  Qub::OLEDB::I4Column m_search;
  Qub::OLEDB::I4Column m_scheme;

  BEGIN_COLUMN_MAP(CLogUrlAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_username)
    COLUMN_ENTRY(3, m_domain)
    COLUMN_ENTRY(4, m_page)
    COLUMN_ENTRY(5, m_params)
    COLUMN_ENTRY(6, m_process)
    COLUMN_ENTRY(7, m_allowAct)
    COLUMN_ENTRY(8, m_traffic)
    COLUMN_ENTRY(9, m_time)
    COLUMN_ENTRY(10, m_sent)
    COLUMN_ENTRY(11, m_search)
    COLUMN_ENTRY(12, m_scheme)
  END_COLUMN_MAP()
};

// The short view of the URL log: the time read as a double and the scheme
// as a 16-bit integer.
class CShortLogUrlAccessor : public CVusViewAccessor<CShortLogUrlAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field1,Field3,Field4,Field5,Field7,Field9,Field11,Field12 FROM USysTable12 ORDER BY Field9 DESC";
  CShortLogUrlAccessor() : CVusViewAccessor(kDefaultCommand) {}

  // As CLogUrlAccessor's, over the short view.
  static CStringW& GetSelectByDateSql(CStringW& result, DATE date1, DATE date2);

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::WStrColumn<1024> m_domain;
  Qub::OLEDB::WStrColumn<1024> m_page;
  Qub::OLEDB::WStrColumn<2048> m_params;
  Qub::OLEDB::I4Column m_allowAct;
  Qub::OLEDB::R8Column m_time;
  Qub::OLEDB::I4Column m_search;
  Qub::OLEDB::I2Column m_scheme;

  BEGIN_COLUMN_MAP(CShortLogUrlAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_domain)
    COLUMN_ENTRY(3, m_page)
    COLUMN_ENTRY(4, m_params)
    COLUMN_ENTRY(5, m_allowAct)
    COLUMN_ENTRY(6, m_time)
    COLUMN_ENTRY(7, m_search)
    COLUMN_ENTRY(8, m_scheme)
  END_COLUMN_MAP()
};

// The search-term log (USysTable13). Declared id, user, term, page, the
// three hit counts, time, sent flag; ordinal 9 is the page.
class CLogTermsAccessor : public CVusViewAccessor<CLogTermsAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field1,Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9 FROM USysTable13";
  CLogTermsAccessor() : CVusViewAccessor(kDefaultCommand) {}

  // As CLogUrlAccessor's, over the term log.
  static CStringW& GetSelectByUserSql(CStringW& result, const CStringW& user);
  static void OpenByUser(Qub::OLEDB::IOLEDBRecordSet<CLogTermsAccessor>& recordSet, const CStringW& user);

  // The rows not yet sent (Field8 = 0).
  static LONG CountNotSent(Qub::OLEDB::OLEDBSession& session);
  // Deletes the rows whose time is earlier than `date`.
  static void DeleteBefore(Qub::OLEDB::IOLEDBRecordSet<CLogTermsAccessor>& table, DATE date);
  // Sets Field8 to the record's m_sent value in every unsent row earlier
  // than `date` that also meets `condition`, as CLogUrlAccessor's.
  static void MarkSentBefore(Qub::OLEDB::IOLEDBRecordSet<CLogTermsAccessor>& table, DATE date,
                             const CStringW& condition = CStringW());

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::WStrColumn<512> m_username;
  Qub::OLEDB::WStrColumn<1024> m_term;
  Qub::OLEDB::WStrColumn<4096> m_page;
  Qub::OLEDB::I4Column m_hitUrl;
  Qub::OLEDB::I4Column m_hitParams;
  Qub::OLEDB::I4Column m_hitBody;
  Qub::OLEDB::R8Column m_time;  // OLE DATE
  Qub::OLEDB::I4Column m_sent;

  BEGIN_COLUMN_MAP(CLogTermsAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_username)
    COLUMN_ENTRY(3, m_term)
    COLUMN_ENTRY(4, m_hitUrl)
    COLUMN_ENTRY(5, m_hitParams)
    COLUMN_ENTRY(6, m_hitBody)
    COLUMN_ENTRY(7, m_time)
    COLUMN_ENTRY(8, m_sent)
    COLUMN_ENTRY(9, m_page)
  END_COLUMN_MAP()
};

// The categories of URL-log rows (USysTable18): id, URL-log row id,
// category id. Requery parameter: the URL-log row id.
class CLogCatUrlAccessor : public CVusViewAccessor<CLogCatUrlAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3 FROM USysTable18";
  CLogCatUrlAccessor() : CVusViewAccessor(u"SELECT Field1,Field2,Field3 FROM USysTable18 WHERE Field2=?") {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::I4Column m_idLogUrl;
  Qub::OLEDB::I4Column m_idCategory;

  BEGIN_COLUMN_MAP(CLogCatUrlAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_idLogUrl)
    COLUMN_ENTRY(3, m_idCategory)
  END_COLUMN_MAP()
};

// The unblock requests (USysTable24), newest first: id, cipher text of the
// domain (up to 511 characters) and of the requesting user's SID text (up
// to 99).
class CLastBlockedURLAccessor : public CCryptoViewAccessor<CLastBlockedURLAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field1,Field2,Field3 FROM USysTable24 ORDER BY Field1 DESC";
  CLastBlockedURLAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  // The number of requests whose domain is `domain` (compared by its cipher
  // text; an empty domain counts the requests with an empty domain).
  // Throws Qub::ExceptionCrypto when the cipher fails.
  static LONG CountByUrl(const CStringW& domain, Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto);
  // Encrypt `length` characters of `text` (and a terminator) into the
  // domain or SID column with the record set's context; length 0 gives an
  // empty column. Status DBSTATUS_S_OK. True. Throw Qub::ExceptionCrypto
  // when the cipher fails or the text does not fit the column (the caller
  // keeps a domain within 511 characters, a SID within 99).
  bool SetUrl(const char16_t* text, int length);
  bool SetUserSid(const char16_t* text, int length);
  // Inserts the record's domain and SID as a new request.
  static void InsertRecord(Qub::OLEDB::IOLEDBRecordSet<CLastBlockedURLAccessor>& recordSet);
  // Deletes the request with row id `id`.
  static void DeleteById(Qub::OLEDB::IOLEDBRecordSet<CLastBlockedURLAccessor>& recordSet, LONG id);

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::StrColumn<1677> m_url;
  Qub::OLEDB::StrColumn<359> m_sid;

  BEGIN_COLUMN_MAP(CLastBlockedURLAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_url)
    COLUMN_ENTRY(3, m_sid)
  END_COLUMN_MAP()
};

// Traffic per hour (USysTable26): id, hour bucket (DATE), incoming and
// outgoing volume. Requery parameter: the row id.
class CLogTrafficAccessor : public CVusViewAccessor<CLogTrafficAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field1,Field2,Field3,Field4 FROM USysTable26 ORDER BY Field2";
  CLogTrafficAccessor() : CVusViewAccessor(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable26 WHERE Field1=?") {}

  // The hours from date1 to date2, both inclusive, in hour order; the
  // bounds are written with 17 significant digits, so that a bucket read
  // back as a DATE is found again.
  static CStringW& GetSelectByDateSql(CStringW& result, DATE date1, DATE date2);
  static LONG CountByDate(Qub::OLEDB::OLEDBSession& session, DATE date1, DATE date2);

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::R8Column m_hour;
  Qub::OLEDB::I4Column m_in;
  Qub::OLEDB::I4Column m_out;

  BEGIN_COLUMN_MAP(CLogTrafficAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_hour)
    COLUMN_ENTRY(3, m_in)
    COLUMN_ENTRY(4, m_out)
  END_COLUMN_MAP()
};

// Traffic per user and hour (USysTable27): id, user name (up to 255
// characters), hour bucket, incoming and outgoing volume. Requery
// parameter: the row id.
class CLogTrafficUserAccessor : public CVusViewAccessor<CLogTrafficUserAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field1,Field2,Field3,Field4,Field5 FROM USysTable27 ORDER BY Field3";
  static constexpr int kMaxUserName = 255;
  CLogTrafficUserAccessor()
      : CVusViewAccessor(u"SELECT Field1,Field2,Field3,Field4,Field5 FROM USysTable27 WHERE Field1=?") {}

  // The hours of `user` from date1 to date2 as CLogTrafficAccessor's; the
  // user name is the bound parameter ?1 (see OpenByUserAndDate).
  static CStringW& GetSelectByUserAndDateSql(CStringW& result, DATE date1, DATE date2);
  static void OpenByUserAndDate(Qub::OLEDB::IOLEDBRecordSet<CLogTrafficUserAccessor>& recordSet,
                                const CStringW& user, DATE date1, DATE date2);
  static LONG CountByUserAndDate(Qub::OLEDB::OLEDBSession& session, const CStringW& user, DATE date1, DATE date2);

  // Copies the first 255 characters of `name` into the user column,
  // terminated; status DBSTATUS_S_OK, length in bytes.
  void SetUserName(const CStringW& name);

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::WStrColumn<512> m_username;
  Qub::OLEDB::R8Column m_hour;
  Qub::OLEDB::I4Column m_in;
  Qub::OLEDB::I4Column m_out;

  BEGIN_COLUMN_MAP(CLogTrafficUserAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_username)
    COLUMN_ENTRY(3, m_hour)
    COLUMN_ENTRY(4, m_in)
    COLUMN_ENTRY(5, m_out)
  END_COLUMN_MAP()
};

// The number of rows of `table` that satisfy `condition`, by "SELECT
// COUNT(*) AS LEN FROM " table " WHERE " condition. Table and condition
// enter the statement unchanged: pass fixed text, numbers and fresh cipher
// text only. A statement without a row gives 0; a database error is thrown
// as Qub::OLEDB::ExceptionDB.
LONG GetRowCountWhere(Qub::OLEDB::OLEDBSession& session, const CStringW& table, const CStringW& condition);
// The same with `texts` bound in order to the markers ?1, ?2, ... of the
// condition: the form for any text that comes from outside, such as a user
// name ("Field2=?1 AND ...").
LONG GetRowCountWhere(Qub::OLEDB::OLEDBSession& session, const CStringW& table, const CStringW& condition,
                      std::initializer_list<std::u16string_view> texts);
