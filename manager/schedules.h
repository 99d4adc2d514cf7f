// The writers of the two week schedules: the work times of a policy
// (USysTable2) and the system's filter times (USysTable25). IWorkTimes and
// IFilterTimes write through them, and so does database initialisation.
#pragma once

#include "module/manager_interfaces.h"
#include "support/column_crypto.h"
#include "support/data_source.h"

namespace Qub::Manager {

// Replaces the work times of `policy` by the `count` intervals at `times`,
// in order: deletes the policy's rows, then inserts one row per interval
// (day, from and to encrypted with `crypto`, stored as given, unchecked).
// A count of 0 or less deletes and inserts nothing else. Opens no
// transaction: run it inside the caller's, which the caller aborts when
// this throws (Qub::OLEDB::ExceptionDB, Qub::ExceptionCrypto), since the
// rows deleted before the failure are otherwise gone. `times` may be null
// only with a count of 0 or less (else _com_error(E_POINTER), nothing run).
void WriteWorkTimes(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, LONG policy, INT count,
                    const WORKTIME* times);

// Replaces every filter time by the `count` intervals at `times`, in order,
// inside a transaction of its own (nested into the caller's when one is
// open): all rows or, when it throws (Qub::OLEDB::ExceptionDB,
// Qub::ExceptionCrypto), none of the change; the transaction is then
// already aborted. The same rules for `count` and `times` as above. It does
// not re-evaluate the filter status: IFilterTimes::SetWorkTimes does that.
void WriteFilterTimes(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, INT count, const WORKTIME* times);

}  // namespace Qub::Manager
