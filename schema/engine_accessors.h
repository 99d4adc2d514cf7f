// Accessors of the filtering engine's queries: the URL decision, the
// categories cached for a host, the URL cache, the black and white lists,
// the work times, the traffic limits and the traffic sums of a user; with
// the routines that maintain the cache, the lists, the work times and the
// traffic limits on the caller's record set.
//
// Each class is one view: a record of value, status and length per column
// bound by ordinal, a default command and the stored command that Requery
// reruns with the integer parameter. Encrypted columns (StrColumn) hold the
// Base64 cipher text of the column cipher. A new record has every column
// ignored with length 0; SetAllStatus comes from the column map. The
// routines run on the record set they are given, so on its session and in
// the caller's transaction; they open no transaction of their own. A record
// set and its cipher context serve one thread at a time.
#pragma once

#include "platform/com/atlstr.h"
#include "support/column_crypto.h"
#include "support/record_set.h"

// The one result row of the URL-decision statement: the decision code, the
// encrypted type of the deciding entry (cache entry, list entry or the
// not-found marker), 0 when the policy is that of the user's group or 1 for
// the default policy, and the policy id. The statement belongs to the
// filtering engine, which prepares it and always passes it in (with its
// user and URL filled with cipher text): this view has no command of its
// own.
class CCheckAllowForKnownUrlAccessor : public CCryptoViewAccessor<CCheckAllowForKnownUrlAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"";
  CCheckAllowForKnownUrlAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  Qub::OLEDB::I4Column m_code;
  Qub::OLEDB::StrColumn<45> m_type;
  Qub::OLEDB::I4Column m_source;
  Qub::OLEDB::I4Column m_policyId;

  BEGIN_COLUMN_MAP(CCheckAllowForKnownUrlAccessor)
    COLUMN_ENTRY(1, m_code)
    COLUMN_ENTRY(2, m_type)
    COLUMN_ENTRY(3, m_source)
    COLUMN_ENTRY(4, m_policyId)
  END_COLUMN_MAP()
};

// The distinct encrypted category numbers cached for a host and its parent
// domains: "?URL" takes the IN list of BuildEncryptedDomainList.
class CCacheCategortCuidAccessor : public CCryptoViewAccessor<CCacheCategortCuidAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT DISTINCT USysTable7.Field2 FROM USysTable7 INNER JOIN (USysTable15 INNER JOIN USysTable16 ON "
      u"USysTable15.Field1=USysTable16.Field1) ON USysTable7.Field1=USysTable16.Field2 WHERE ((USysTable15.Field2 IN "
      u"(?URL)))";
  CCacheCategortCuidAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  Qub::OLEDB::StrColumn<45> m_category;

  BEGIN_COLUMN_MAP(CCacheCategortCuidAccessor)
    COLUMN_ENTRY(1, m_category)
  END_COLUMN_MAP()
};

// Rows of the URL cache (USysTable15): id, encrypted host or URL (up to 511
// characters), encrypted time it was written, encrypted type (-1 deny,
// 0 allow, -5 decided by the cached categories, 5 an answer without
// categories, 6 one with categories). Requery parameter: the row id.
class CCacheUrlAccessor : public CCryptoViewAccessor<CCacheUrlAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field1,Field2,Field3,Field4 FROM USysTable15 WHERE Field1=?";
  // Given to the type-filtered routines, it stands for every type.
  static constexpr LONG kAllTypes = 11;
  CCacheUrlAccessor() : CCryptoViewAccessor(kDefaultCommand) {}

  // Deletes the cache entries of `type` (every entry for kAllTypes), and
  // first their category links, so that no link outlives its entry. The
  // type is compared by its cipher text (the record set's context).
  static void DeleteByType(Qub::OLEDB::IOLEDBRecordSet<CCacheUrlAccessor>& recordSet, LONG type);
  // Deletes the entries of type 6 (answered with categories) that have no
  // category link left.
  static void DeleteUncategorized(Qub::OLEDB::IOLEDBRecordSet<CCacheUrlAccessor>& recordSet);
  // The selection of the entries of `type` (every entry for kAllTypes).
  static CStringW GetSelectByTypeSql(LONG type, CColumnCrypto* crypto);

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::StrColumn<1677> m_url;
  Qub::OLEDB::StrColumn<52> m_time;
  Qub::OLEDB::StrColumn<45> m_type;

  BEGIN_COLUMN_MAP(CCacheUrlAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_url)
    COLUMN_ENTRY(3, m_time)
    COLUMN_ENTRY(4, m_type)
  END_COLUMN_MAP()
};

// Black and white list entries (USysTable17): id, encrypted URL or pattern
// (up to 2047 characters), encrypted list type (-1 black, 0 white),
// encrypted start and stop of the time window (start 0.0: none), policy id.
// The two integers are declared first. Requery parameter: the row id.
class CListUrlAccessor : public CCryptoViewAccessor<CListUrlAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field1,Field2,Field3,Field4,Field5,Field6 FROM USysTable17";
  static constexpr int kMaxUrl = 2047;
  CListUrlAccessor()
      : CCryptoViewAccessor(u"SELECT Field1,Field2,Field3,Field4,Field5,Field6 FROM USysTable17 WHERE Field1=?") {}

  // The number of entries of a policy of one list type.
  static LONG CountByTypeAndPolicy(Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto, LONG type, LONG policy);
  // The number of entries, of every policy and list, with a time window
  // (start not 0.0).
  static LONG CountTimed(Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto);
  // Delete the entries of a policy: of one list type; of one URL (both
  // lists; the URL is compared whole, by its cipher text); all of them; or
  // the one entry of a row id. The record set's context encrypts.
  static void DeleteByTypeAndPolicy(Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& recordSet, LONG type, LONG policy);
  static void DeleteByUrlAndPolicy(Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& recordSet, const CStringW& url,
                                   LONG policy);
  static void DeleteByPolicy(Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& recordSet, LONG policy);
  static void DeleteById(Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& recordSet, LONG id);
  // Gives the policy `newPolicy` a copy of every entry of `basePolicy`,
  // time windows included.
  static void GetCopyFromBasePolicySql(Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& recordSet, LONG newPolicy,
                                       LONG basePolicy);
  // The selection of a policy's entries of one list type.
  static CStringW GetSelectByTypeAndPolicySql(LONG type, LONG policy, CColumnCrypto* crypto);
  // Inserts the record's URL, type, start, stop and policy id as a new
  // entry; every one of them is written as the record holds it.
  static void InsertRow(Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& recordSet);
  // Stores `url` in the record, cut to its first 2047 characters. Throws
  // Qub::ExceptionCrypto when the cipher fails.
  static Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& SetUrl(Qub::OLEDB::IOLEDBRecordSet<CListUrlAccessor>& recordSet,
                                                               const CStringW& url);

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::I4Column m_idPolicy;
  Qub::OLEDB::StrColumn<6593> m_url;
  Qub::OLEDB::StrColumn<45> m_type;
  Qub::OLEDB::StrColumn<52> m_start;
  Qub::OLEDB::StrColumn<52> m_stop;

  BEGIN_COLUMN_MAP(CListUrlAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_url)
    COLUMN_ENTRY(3, m_type)
    COLUMN_ENTRY(4, m_start)
    COLUMN_ENTRY(5, m_stop)
    COLUMN_ENTRY(6, m_idPolicy)
  END_COLUMN_MAP()
};

// Work-time intervals of the policies (USysTable2), read in the column
// order Field2 (policy id), Field4 (from), Field5 (to), Field3 (day of the
// week, 0 Monday); the times are seconds since midnight, all three
// encrypted. Requery parameter: the policy id.
class CWorkTimesAccessor : public CCryptoViewAccessor<CWorkTimesAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field2,Field4,Field5,Field3 FROM USysTable2";
  CWorkTimesAccessor() : CCryptoViewAccessor(u"SELECT Field2,Field4,Field5,Field3 FROM USysTable2 WHERE Field2=?") {}

  // Gives `newPolicy` a copy of the intervals of `basePolicy`.
  static void GetCopyFromBasePolicySql(Qub::OLEDB::IOLEDBRecordSet<CWorkTimesAccessor>& recordSet, LONG newPolicy,
                                       LONG basePolicy);
  // Deletes the intervals of a policy.
  static void GetDeleteByPolicySql(Qub::OLEDB::IOLEDBRecordSet<CWorkTimesAccessor>& recordSet, LONG policy);
  // Inserts the record as a new interval, every column as the record holds it.
  static void InsertRow(Qub::OLEDB::IOLEDBRecordSet<CWorkTimesAccessor>& recordSet);
  // The number of intervals of a policy.
  static LONG CountByPolicy(Qub::OLEDB::OLEDBSession& session, LONG policy);
  // Fills the record: the plain policy id and the encrypted from, to and day.
  static Qub::OLEDB::IOLEDBRecordSet<CWorkTimesAccessor>& SetWorkTime(
      Qub::OLEDB::IOLEDBRecordSet<CWorkTimesAccessor>& recordSet, LONG policy, LONG timeFrom, LONG timeTo,
      LONG dayOfWeek);

  Qub::OLEDB::I4Column m_idPolicy;
  Qub::OLEDB::StrColumn<45> m_timeFrom;
  Qub::OLEDB::StrColumn<45> m_timeTo;
  Qub::OLEDB::StrColumn<45> m_dayOfWeek;

  BEGIN_COLUMN_MAP(CWorkTimesAccessor)
    COLUMN_ENTRY(1, m_idPolicy)
    COLUMN_ENTRY(2, m_timeFrom)
    COLUMN_ENTRY(3, m_timeTo)
    COLUMN_ENTRY(4, m_dayOfWeek)
  END_COLUMN_MAP()
};

// Traffic limits of the policies (USysTable28): id, policy id, encrypted
// period kind (LimitsType: 1 days, 2 week, 3 month), encrypted limits of
// incoming and outgoing traffic. Requery parameter: the row id.
class CTrafficLimitAccessor : public CCryptoViewAccessor<CTrafficLimitAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT Field1,Field2,Field3,Field4,Field5 FROM USysTable28";
  CTrafficLimitAccessor()
      : CCryptoViewAccessor(u"SELECT Field1,Field2,Field3,Field4,Field5 FROM USysTable28 WHERE Field1=?") {}

  // Sets `result` to the selection of a policy's limits of one period kind
  // and returns it.
  static CStringW& GetSelectByPolicyAndTypeSql(CStringW& result, LONG policy, LONG kind, CColumnCrypto* crypto);
  // Gives `newPolicy` a copy of every limit of `basePolicy`.
  static void GetCopyFromBasePolicySql(Qub::OLEDB::IOLEDBRecordSet<CTrafficLimitAccessor>& recordSet, LONG newPolicy,
                                       LONG basePolicy);
  static void GetDeleteByPolicySql(Qub::OLEDB::IOLEDBRecordSet<CTrafficLimitAccessor>& recordSet, LONG policy);
  // Inserts the record's policy id, kind and limits as a new row.
  static void InsertRow(Qub::OLEDB::IOLEDBRecordSet<CTrafficLimitAccessor>& recordSet);

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::I4Column m_idPolicy;
  Qub::OLEDB::StrColumn<45> m_kind;
  Qub::OLEDB::StrColumn<45> m_limitIn;
  Qub::OLEDB::StrColumn<45> m_limitOut;

  BEGIN_COLUMN_MAP(CTrafficLimitAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_idPolicy)
    COLUMN_ENTRY(3, m_kind)
    COLUMN_ENTRY(4, m_limitIn)
    COLUMN_ENTRY(5, m_limitOut)
  END_COLUMN_MAP()
};

// The traffic of one user since the start of the month, the week and the
// day (USysTable27, plain values): incoming and outgoing sums of each
// period, NULL (status DBSTATUS_S_ISNULL) when the period has no row.
// Volumes are stored as the 32-bit patterns of unsigned values, so each is
// taken as its unsigned value and the sums are 64-bit, read as doubles
// (exact up to 2^53).
// The user name is the bound text parameter ?1, never part of the text;
// "?STARTMONTH", "?STARTWEEK", "?STARTDAY" and "?NOW" take OLE DATE values
// as decimal text, each period running from its start to "?NOW", both
// included. Use OpenForUser.
class CLogSumTrafficUserAccessor : public CVusViewAccessor<CLogSumTrafficUserAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT DISTINCT M.MonthIn,M.MonthOut,W.WeekIn,W.WeekOut,D.DayIn,D.DayOut FROM "
      u"(SELECT SUM(CAST(Field4 AS INTEGER) & 4294967295) AS MonthIn,SUM(CAST(Field5 AS INTEGER) & 4294967295) AS "
      u"MonthOut FROM USysTable27 WHERE Field2=?1 AND CAST(Field3 AS REAL) BETWEEN ?STARTMONTH AND ?NOW) AS M,"
      u"(SELECT SUM(CAST(Field4 AS INTEGER) & 4294967295) AS WeekIn,SUM(CAST(Field5 AS INTEGER) & 4294967295) AS "
      u"WeekOut FROM USysTable27 WHERE Field2=?1 AND CAST(Field3 AS REAL) BETWEEN ?STARTWEEK AND ?NOW) AS W,"
      u"(SELECT SUM(CAST(Field4 AS INTEGER) & 4294967295) AS DayIn,SUM(CAST(Field5 AS INTEGER) & 4294967295) AS "
      u"DayOut FROM USysTable27 WHERE Field2=?1 AND CAST(Field3 AS REAL) BETWEEN ?STARTDAY AND ?NOW) AS D";
  CLogSumTrafficUserAccessor() : CVusViewAccessor(kDefaultCommand) {}

  // Runs `statement` (the filled default command) with `user` bound as ?1.
  static void OpenForUser(Qub::OLEDB::IOLEDBRecordSet<CLogSumTrafficUserAccessor>& recordSet,
                          const CStringW& statement, const CStringW& user);

  Qub::OLEDB::R8Column m_monthIn;
  Qub::OLEDB::R8Column m_monthOut;
  Qub::OLEDB::R8Column m_weekIn;
  Qub::OLEDB::R8Column m_weekOut;
  Qub::OLEDB::R8Column m_dayIn;
  Qub::OLEDB::R8Column m_dayOut;

  BEGIN_COLUMN_MAP(CLogSumTrafficUserAccessor)
    COLUMN_ENTRY(1, m_monthIn)
    COLUMN_ENTRY(2, m_monthOut)
    COLUMN_ENTRY(3, m_weekIn)
    COLUMN_ENTRY(4, m_weekOut)
    COLUMN_ENTRY(5, m_dayIn)
    COLUMN_ENTRY(6, m_dayOut)
  END_COLUMN_MAP()
};
