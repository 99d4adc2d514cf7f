#include "filter/change_counter.h"

#include <algorithm>
#include <map>
#include <thread>
#include <tuple>

#include "filter/list_url.h"
#include "schema/engine_accessors.h"
#include "schema/statement_text.h"
#include "support/conversions.h"
#include "support/kept_command.h"
#include "support/record_set.h"
#include "support/shared_record_sets.h"

namespace filter {
namespace {

constexpr int kCountedTables[] = {3, 4, 5, 6, 7, 9, 10, 15, 16, 17};
constexpr int kListTable = 17;
constexpr struct {
  const char16_t* suffix;
  const char16_t* event;
} kEvents[] = {{u"i", u"INSERT"}, {u"u", u"UPDATE"}, {u"d", u"DELETE"}};
constexpr size_t kTriggers = std::size(kCountedTables) * std::size(kEvents);

// The counter as a double: exact far beyond any count of changes, and
// never too wide for its column.
class CChangeCounterAccessor : public CVusViewAccessor<CChangeCounterAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT CAST(Field1 AS REAL),CAST(Field2 AS REAL) FROM USysChangeCounter";

  Qub::OLEDB::R8Column m_all;
  Qub::OLEDB::R8Column m_lists;

  BEGIN_COLUMN_MAP(CChangeCounterAccessor)
    COLUMN_ENTRY(1, m_all)
    COLUMN_ENTRY(2, m_lists)
  END_COLUMN_MAP()
};

// How many of the counter's objects the file holds.
class CCounterObjectsAccessor : public CVusViewAccessor<CCounterObjectsAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand =
      u"SELECT COUNT(*) FROM sqlite_master WHERE (type='table' AND name='USysChangeCounter') OR "
      u"(type='trigger' AND name LIKE 'USysChange%')";

  Qub::OLEDB::I4Column m_count;

  BEGIN_COLUMN_MAP(CCounterObjectsAccessor)
    COLUMN_ENTRY(1, m_count)
  END_COLUMN_MAP()
};

// The stored form of the list rows that USysListForm names when it is
// there: the one of Qub::StoredListUrlForm.
constexpr LONG kListForm = 1;

// The one integer of `sql`'s first row; `fallback` without a row or with
// NULL.
LONG QueryInteger(Qub::OLEDB::OLEDBSession& session, const char16_t* sql, LONG fallback) {
  Qub::OLEDB::OLEDBRecordSet<CLastIdentityAccessor> row(session, sql);
  if (!row.MoveFirst() || row.m_id.status != DBSTATUS_S_OK) return fallback;
  return row.m_id.value;
}

bool ListFormMarked(Qub::OLEDB::OLEDBSession& session) {
  if (QueryInteger(session, u"SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='USysListForm'", 0) ==
      0) {
    return false;
  }
  return QueryInteger(session, u"SELECT MAX(Field1) FROM USysListForm", 0) >= kListForm;
}

// One list row as the upgrade sees it.
struct ListRow {
  LONG id = 0;
  CStringW stored;  // the text in stored form
  bool changed = false;
};

// What makes rows one entry: policy, list type, window (cipher texts: the
// cipher is deterministic) and the stored text.
using EntryKey = std::tuple<LONG, std::string, std::string, std::string, CStringW>;

// The rows to rewrite and to delete: per entry that has a row not in
// stored form, the oldest row keeps the stored text, the others go. False
// when there are rows and none of them decrypts (keys that are not the
// file's): the file is then not to be marked.
bool PlanListRows(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, std::vector<ListRow>& rewrite,
                  std::vector<LONG>& remove) {
  bool decrypted = false;
  bool failed = false;
  std::map<EntryKey, std::vector<ListRow>> entries;
  OLEDBCryptoRecordSet<CListUrlAccessor> rows(
      session, &crypto, u"SELECT Field1,Field2,Field3,Field4,Field5,Field6 FROM USysTable17 ORDER BY Field1");
  for (bool row = rows.MoveFirst(); row; row = Qub::OLEDB::NextRowOrThrow(rows)) {
    CStringW text;
    try {
      crypto.DecryptStr(text, rows.m_url.value);
    } catch (const Qub::ExceptionCrypto&) {
      failed = true;
      continue;
    }
    decrypted = true;
    ListRow entry{rows.m_id.value, {}, false};
    if (Qub::StoredListUrlForm(text, entry.stored) != Qub::ListUrlForm::kStored) continue;
    entry.changed = entry.stored != text;
    entries[EntryKey{rows.m_idPolicy.value, rows.m_type.value, rows.m_start.value, rows.m_stop.value, entry.stored}]
        .push_back(std::move(entry));
  }
  for (auto& [key, group] : entries) {
    if (std::none_of(group.begin(), group.end(), [](const ListRow& r) { return r.changed; })) continue;
    if (group.front().changed) rewrite.push_back(group.front());
    for (size_t i = 1; i < group.size(); ++i) remove.push_back(group[i].id);
  }
  return decrypted || !failed;
}

}  // namespace

bool UpgradeListRows(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, CStringW& error) {
  bool began = false;
  bool planned = false;
  bool pending = false;
  try {
    if (ListFormMarked(session)) return true;
    session.BeginTransaction();
    began = true;
    std::vector<ListRow> rewrite;
    std::vector<LONG> remove;
    if (!PlanListRows(session, crypto, rewrite, remove)) {
      session.AbortTransaction();
      return true;
    }
    planned = true;
    pending = !rewrite.empty() || !remove.empty();
    OLEDBCryptoRecordSet<CListUrlAccessor> command(session, &crypto, false);
    for (const ListRow& row : rewrite) {
      Qub::Schema::RunBound(command, CStringW(u"UPDATE USysTable17 SET Field2=? WHERE Field1=") +
                                         Qub::IntToDecimalString(row.id),
                            {Qub::Schema::EncryptedText(&crypto, row.stored)});
    }
    for (LONG id : remove) CListUrlAccessor::DeleteById(command, id);
    const CStringW mark = u"INSERT INTO USysListForm (Field1) VALUES (" + Qub::IntToDecimalString(kListForm) + u")";
    for (const char16_t* statement :
         {u"CREATE TABLE IF NOT EXISTS USysListForm (Field1 INTEGER)", u"DELETE FROM USysListForm", mark.c_str()}) {
      command.Open(statement, false);
    }
    session.CommitTransaction();
    return true;
  } catch (...) {
    if (began) {
      try {
        session.AbortTransaction();
      } catch (...) {
      }
    }
    try {
      throw;
    } catch (const Qub::OLEDB::ExceptionDB& e) {
      error = e.m_text;
    } catch (const Qub::Exception& e) {
      error = e.m_message;
    } catch (const _com_error& e) {
      FormatComError(error, e);
    } catch (...) {
      error = u"unknown error";
    }
    // Rows found in stored form need no rewrite: a file that only could
    // not take its mark is looked through again next time.
    return planned && !pending;
  }
}

std::vector<std::u16string> ChangeCounterDdl() {
  std::vector<std::u16string> ddl{
      u"CREATE TABLE IF NOT EXISTS USysChangeCounter (Field1 INTEGER, Field2 INTEGER)",
      u"INSERT INTO USysChangeCounter (Field1, Field2) SELECT 0, 0 WHERE NOT EXISTS (SELECT 1 FROM USysChangeCounter)"};
  for (int table : kCountedTables) {
    const CStringW number = Qub::IntToDecimalString(table);
    for (const auto& e : kEvents) {
      ddl.push_back(u"CREATE TRIGGER IF NOT EXISTS USysChange" + number + e.suffix + u" AFTER " + e.event +
                    u" ON USysTable" + number + u" BEGIN UPDATE USysChangeCounter SET Field1=Field1+1" +
                    (table == kListTable ? u", Field2=Field2+1" : u"") + u"; END");
    }
  }
  return ddl;
}

bool EnsureChangeCounter(Qub::OLEDB::OLEDBSession& session) {
  try {
    {
      Qub::OLEDB::OLEDBRecordSet<CCounterObjectsAccessor> objects(session);
      if (objects.MoveFirst() && objects.m_count.value == static_cast<LONG>(kTriggers + 1)) {
        ChangeCount value;
        if (ReadChangeCounter(session, value)) return true;
      }
    }
    Qub::OLEDB::OLEDBSession& writer = session;
    writer.BeginTransaction();
    try {
      Qub::OLEDB::OLEDBRecordSet<CChangeCounterAccessor> command(writer, false);
      for (const std::u16string& statement : ChangeCounterDdl()) command.Open(statement.c_str(), false);
      writer.CommitTransaction();
    } catch (...) {
      writer.AbortTransaction();
      throw;
    }
    ChangeCount value;
    return ReadChangeCounter(session, value);
  } catch (...) {
    return false;
  }
}

bool ReadChangeCounter(Qub::OLEDB::OLEDBSession& session, ChangeCount& value) {
  try {
    Qub::OLEDB::OLEDBRecordSet<CChangeCounterAccessor> counter(session);
    if (!counter.MoveFirst() || counter.m_all.status != DBSTATUS_S_OK || counter.m_lists.status != DBSTATUS_S_OK) {
      return false;
    }
    value.all = counter.m_all.value;
    value.lists = counter.m_lists.value;
    return true;
  } catch (...) {
    return false;
  }
}

ChangeCounterReader::ChangeCounterReader(Qub::OLEDB::OLEDBSession& session) : m_session(session) {}

ChangeCounterReader::~ChangeCounterReader() = default;

bool ChangeCounterReader::Read(ChangeCount& value) {
  try {
    if (!m_command) m_command = std::make_unique<Qub::OLEDB::CKeptCommand>(m_session, CChangeCounterAccessor::kDefaultCommand);
    Qub::OLEDB::CKeptRun run(*m_command);
    const platform::oledb::KeptStatement& row = m_command->Row();
    if (!m_command->Step() || row.IsNull(0) || row.IsNull(1)) return false;
    value.all = row.Real(0);
    value.lists = row.Real(1);
    return true;
  } catch (...) {
    return false;
  }
}

bool ChangeCounterReader::Mark(platform::oledb::CommitMark& mark) {
  if (!m_watch) {
    platform::oledb::CommitWatch* watch = nullptr;
    if (m_unwatched || !m_session.m_openRowset ||
        FAILED(platform::oledb::CommitWatch::Open(m_session.m_openRowset, watch))) {
      m_unwatched = true;
      return false;
    }
    m_watch.reset(watch);
  }
  return m_watch->Read(mark);
}

SharedCounterReads::Published SharedCounterReads::LoadPublished() const noexcept {
  for (;;) {
    const std::uint64_t before = m_sequence.load(std::memory_order_acquire);
    Published published;
    published.ticket = m_ticket.load(std::memory_order_relaxed);
    published.count.all = m_all.load(std::memory_order_relaxed);
    published.count.lists = m_lists.load(std::memory_order_relaxed);
    published.marked = m_marked.load(std::memory_order_relaxed);
    for (size_t i = 0; i < m_mark.size(); ++i) published.mark.words[i] = m_mark[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) == 0 && m_sequence.load(std::memory_order_relaxed) == before) return published;
  }
}

void SharedCounterReads::Publish(std::uint64_t ticket, const ChangeCount& count,
                                 const platform::oledb::CommitMark* mark) noexcept {
  const std::uint64_t sequence = m_sequence.load(std::memory_order_relaxed);
  m_sequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  m_ticket.store(ticket, std::memory_order_relaxed);
  m_all.store(count.all, std::memory_order_relaxed);
  m_lists.store(count.lists, std::memory_order_relaxed);
  m_marked.store(mark != nullptr, std::memory_order_relaxed);
  for (size_t i = 0; mark != nullptr && i < m_mark.size(); ++i) {
    m_mark[i].store(mark->words[i], std::memory_order_relaxed);
  }
  m_sequence.store(sequence + 2, std::memory_order_release);
}

bool SharedCounterReads::Read(std::uint64_t ticket, ChangeCounterReader& reader, ChangeCount& value) {
  for (;;) {
    Published published = LoadPublished();
    if (published.ticket > ticket) {
      value = published.count;
      return true;
    }
    // The published read began after its mark was read (at time A), and
    // this check's mark is read now (time B), after the check began. Equal
    // marks mean that no commit of any connection of any process ended
    // between A and B, for each one writes a header unlike all before it.
    // Then the read holds every commit that ended before B (those before A,
    // as it began after A; none came between, and any it holds past B only
    // make it newer), and so every change committed before this check
    // began, as a read that began after the check would.
    platform::oledb::CommitMark now;
    if (published.marked && reader.Mark(now) && now == published.mark) {
      value = published.count;
      return true;
    }
    std::unique_lock<std::mutex> reading(m_reading, std::try_to_lock);
    if (reading.owns_lock()) {
      published = LoadPublished();
      if (published.ticket > ticket) {
        value = published.count;
        return true;
      }
      // The ticket and the mark are taken before the read transaction
      // begins.
      const std::uint64_t mine = m_clock.fetch_add(1) + 1;
      platform::oledb::CommitMark before;
      const bool marked = reader.Mark(before);
      if (!reader.Read(value)) return false;
      Publish(mine, value, marked ? &before : nullptr);
      return true;
    }
    // Another check is reading: its read serves this one if it began
    // after this check; otherwise this check reads once it is done.
    for (int spin = 0; LoadPublished().ticket == published.ticket; ++spin) {
      if (spin >= 64) {
        // The read may have failed and published nothing.
        if (reading.try_lock()) break;
        std::this_thread::yield();
        spin = 0;
      }
    }
  }
}

}  // namespace filter
