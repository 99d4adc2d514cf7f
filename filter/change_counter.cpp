#include "filter/change_counter.h"

#include "support/conversions.h"
#include "support/kept_command.h"
#include "support/record_set.h"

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

}  // namespace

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

}  // namespace filter
