// CheckWorkTimes and CheckTrafficLimit: whether now lies in one of today's
// work-time intervals of the user's policy, and whether the user has
// reached a day, week or month traffic limit of it. Each call works on a
// session and a keyed context of its own and writes nothing.
#include "filter/call_results.h"
#include "filter/filter_call.h"
#include "filter/filter.h"
#include "filter/policy_queries.h"
#include "platform/com/date.h"
#include "schema/engine_accessors.h"

namespace {

constexpr const char16_t* kWorkTimePrefix = u"Ошибка при проверке рабочего времени пользователя: ";
constexpr const char16_t* kTrafficPrefix = u"Ошибка при проверке ограничения по трафику: ";

// The reasons of a reached limit.
constexpr LONG kDayLimitReached = 15;
constexpr LONG kWeekLimitReached = 16;
constexpr LONG kMonthLimitReached = 17;

// The user texts of the traffic rows are stored cut to this length.
constexpr size_t kMaxTrafficUser = 255;

// The limits of one period. Limits are unsigned 32-bit values stored as
// their signed pattern; 0 means no limit in that direction.
struct LimitPair {
  ULONG in = 0;
  ULONG out = 0;
  bool ReachedBy(std::uint64_t usedIn, std::uint64_t usedOut) const {
    return (in > 0 && usedIn >= in) || (out > 0 && usedOut >= out);
  }
};

}  // namespace

HRESULT CFilter::CheckWorkTimes(BSTR usid, VARIANT_BOOL* pAllow) {
  if (pAllow == nullptr) return E_POINTER;
  // Filled inside the boundary, so that an allocation failure is reported;
  // the entry's SID reads it afterwards.
  CStringW sid;
  const ErrorTexts texts{kWorkTimePrefix, kWorkTimePrefix, kWorkTimePrefix};
  return Guarded(texts, nullptr, [&] { return SidOrProcessUser(sid); }, [&] {
    sid = CStringW(usid);
    filter::FilterCall frame(*this);
    *pAllow = filter::IsInWorkTime(frame.Session(), frame.Crypto(), sid) ? VARIANT_TRUE : VARIANT_FALSE;
  });
}

HRESULT CFilter::CheckTrafficLimit(BSTR usid, _CHECK_TRAFFIC* pVal) {
  if (pVal == nullptr) return E_POINTER;
  pVal->bAllow = VARIANT_TRUE;
  pVal->reason = 0;
  // The account is looked up inside the boundary, so that an allocation
  // failure is reported; the entry's SID reads it afterwards.
  CSid account;
  bool named = false;
  const ErrorTexts texts{kTrafficPrefix, kTrafficPrefix, kTrafficPrefix};
  return Guarded(texts, nullptr, [&] { return named ? account : Qub::GetProcessUserSid(); }, [&] {
    const CStringW user(usid);
    // The policy is the one of the account the text names, else of the text
    // taken as a SID; the sums are those of the text itself.
    named = !user.empty() && account.LoadAccount(user.c_str());
    const CStringW policySid = named ? CStringW(account.Sid()) : user;
    filter::FilterCall frame(*this);
    CColumnCrypto& crypto = frame.Crypto();
    Qub::OLEDB::OLEDBSession& session = frame.Session();

    LimitPair day;
    LimitPair week;
    LimitPair month;
    {
      const CStringW sql = filter::BuildTrafficLimitsSql(policySid, crypto);
      OLEDBCryptoRecordSet<CTrafficLimitAccessor> limits(session, &crypto, sql.c_str());
      if (limits.MoveFirst()) {
        do {
          LONG kind = 0;
          crypto.Decrypt(limits.m_kind.value, kind);
          LimitPair* pair = kind == Days ? &day : kind == Week ? &week : kind == Month ? &month : nullptr;
          if (pair == nullptr) continue;
          LONG in = 0;
          LONG out = 0;
          crypto.Decrypt(limits.m_limitIn.value, in);
          crypto.Decrypt(limits.m_limitOut.value, out);
          *pair = LimitPair{static_cast<ULONG>(in), static_cast<ULONG>(out)};
        } while (limits.MoveNext() == S_OK);
      }
    }

    const filter::TrafficSums used =
        filter::ReadTrafficSums(session, CStringW(user.substr(0, kMaxTrafficUser)), platform::com::LocalNow());
    LONG reason = 0;
    if (month.ReachedBy(used.monthIn, used.monthOut)) {
      reason = kMonthLimitReached;
    } else if (week.ReachedBy(used.weekIn, used.weekOut)) {
      reason = kWeekLimitReached;
    } else if (day.ReachedBy(used.dayIn, used.dayOut)) {
      reason = kDayLimitReached;
    }
    if (reason != 0) {
      pVal->bAllow = VARIANT_FALSE;
      pVal->reason = reason;
    }
  });
}
