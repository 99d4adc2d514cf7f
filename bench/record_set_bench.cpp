// Costs of the database layer, each against a baseline measured in the same
// run: opening a pooled session against opening an SQLite connection, and a
// one-row SELECT through the record-set template against the same statement
// stepped directly on a cached prepared statement. A benchmark that misses
// its target ends with an error.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/com/unicode.h"
#include "schema/schema_sql.h"
#include "support/data_source.h"
#include "support/record_set.h"

namespace {

using Clock = std::chrono::steady_clock;

// The targets: opening and releasing a pooled session, and a one-row select
// through a kept record set against the same statement stepped directly.
constexpr double kMaxPooledSessionMicros = 5.0;
constexpr double kMaxSelectRatio = 2.0;

class CServerBenchAccessor : public CVusViewAccessor<CServerBenchAccessor> {
 public:
  static constexpr const char16_t* kDefaultCommand = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable14";
  CServerBenchAccessor() : CVusViewAccessor(u"SELECT Field1,Field2,Field3,Field4 FROM USysTable14 WHERE Field1=?") {}

  Qub::OLEDB::I4Column m_id;
  Qub::OLEDB::WStrColumn<1024> m_address;
  Qub::OLEDB::I4Column m_port;
  Qub::OLEDB::I4Column m_place;

  BEGIN_COLUMN_MAP(CServerBenchAccessor)
    COLUMN_ENTRY(1, m_id)
    COLUMN_ENTRY(2, m_address)
    COLUMN_ENTRY(3, m_port)
    COLUMN_ENTRY(4, m_place)
  END_COLUMN_MAP()
};

// A database in a temporary directory with a few servers.
class Database {
 public:
  Database() {
    char dir[] = "/tmp/kalvex-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    m_dir = dir;
    m_path = m_dir + "/bench.db";
    sqlite3* db = nullptr;
    sqlite3_open_v2(m_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db, Qub::Schema::kSchemaSql, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    for (int i = 1; i <= 100; ++i) {
      const std::string sql = "INSERT INTO USysTable14 (Field2,Field3,Field4) VALUES ('server" + std::to_string(i) +
                              ".example.org'," + std::to_string(i) + "," + std::to_string(i) + ")";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    const std::u16string text = u"Provider=MSDASQL.1;Extended Properties=\"DRIVER=SQLite3 ODBC Driver;Database={" +
                                platform::com::Utf8ToUtf16(m_path) + u"};Timeout=1000;SyncPragma=NORMAL;\"";
    if (m_source.Open(text) != S_OK) throw std::runtime_error("open " + m_path);
  }
  ~Database() {
    std::remove((m_path + "-wal").c_str());
    std::remove((m_path + "-shm").c_str());
    std::remove(m_path.c_str());
    rmdir(m_dir.c_str());
  }
  const std::string& path() const { return m_path; }
  Qub::OLEDB::OLEDBDataSource& source() { return m_source; }

 private:
  std::string m_dir;
  std::string m_path;
  Qub::OLEDB::OLEDBDataSource m_source;
};

double MicrosPer(Clock::duration d, int64_t n) {
  return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(n);
}

void BM_PooledSessionOpenRelease(benchmark::State& state) {
  Database db;
  { Qub::OLEDB::OLEDBSession warm; db.source().OpenSession(warm); }
  Clock::duration pooled{}, direct{};
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      Qub::OLEDB::OLEDBSession session;
      db.source().OpenSession(session);
      benchmark::DoNotOptimize(session.m_openRowset.p);
    }
    auto t1 = Clock::now();
    sqlite3* raw = nullptr;
    sqlite3_open_v2(db.path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_close(raw);
    auto t2 = Clock::now();
    pooled += t1 - t0;
    direct += t2 - t1;
    ++n;
  }
  state.counters["pooled_us"] = MicrosPer(pooled, n);
  state.counters["sqlite_open_us"] = MicrosPer(direct, n);
  state.counters["pooled_over_sqlite_open"] = MicrosPer(pooled, n) / MicrosPer(direct, n);
  if (MicrosPer(pooled, n) >= kMaxPooledSessionMicros) {
    const std::string message = "a pooled session costs " + std::to_string(MicrosPer(pooled, n)) + " us";
    state.SkipWithError(message.c_str());
  }
}
// A fixed count: a target is checked on a run long enough to be warm.
BENCHMARK(BM_PooledSessionOpenRelease)->Iterations(20000);

// One row by key: the cached statement stepped directly, the template's
// Requery on a record set kept open, and a record set built per lookup.
void BM_OneRowSelect(benchmark::State& state) {
  Database db;
  Qub::OLEDB::OLEDBSession session;
  db.source().OpenSession(session);
  Qub::OLEDB::OLEDBRecordSet<CServerBenchAccessor> kept(session, false);

  sqlite3* raw = nullptr;
  sqlite3_open_v2(db.path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw, "SELECT Field1,Field2,Field3,Field4 FROM USysTable14 WHERE Field1=?", -1, &stmt, nullptr);
  struct {
    Qub::OLEDB::I4Column m_id;
    Qub::OLEDB::WStrColumn<1024> m_address;
    Qub::OLEDB::I4Column m_port;
    Qub::OLEDB::I4Column m_place;
  } record;  // the same record, filled by hand

  Clock::duration direct{}, requery{}, built{};
  int64_t n = 0;
  LONG id = 1;
  for (auto _ : state) {
    id = id % 100 + 1;
    auto t0 = Clock::now();
    sqlite3_bind_int(stmt, 1, id);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      record.m_id.value = sqlite3_column_int(stmt, 0);
      const std::u16string address =
          platform::com::Utf8ToUtf16(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
      std::memcpy(record.m_address.value, address.c_str(), (address.size() + 1) * sizeof(char16_t));
      record.m_port.value = sqlite3_column_int(stmt, 2);
      record.m_place.value = sqlite3_column_int(stmt, 3);
    }
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(record.m_id.value);
    auto t1 = Clock::now();
    if (!kept.Requery(id)) state.SkipWithError("no row");
    benchmark::DoNotOptimize(kept.m_id.value);
    auto t2 = Clock::now();
    {
      Qub::OLEDB::OLEDBRecordSet<CServerBenchAccessor> once(session, u"SELECT Field1,Field2,Field3,Field4 FROM USysTable14 WHERE Field1=5");
      if (!once.MoveFirst()) state.SkipWithError("no row");
      benchmark::DoNotOptimize(once.m_id.value);
    }
    auto t3 = Clock::now();
    direct += t1 - t0;
    requery += t2 - t1;
    built += t3 - t2;
    ++n;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  state.counters["direct_us"] = MicrosPer(direct, n);
  state.counters["requery_us"] = MicrosPer(requery, n);
  state.counters["built_us"] = MicrosPer(built, n);
  state.counters["requery_over_direct"] = MicrosPer(requery, n) / MicrosPer(direct, n);
  state.counters["built_over_direct"] = MicrosPer(built, n) / MicrosPer(direct, n);
  if (MicrosPer(requery, n) / MicrosPer(direct, n) > kMaxSelectRatio) {
    const std::string message = "a one-row select through the template costs more than twice the direct step: " +
                                std::to_string(MicrosPer(requery, n)) + " us against " +
                                std::to_string(MicrosPer(direct, n)) + " us";
    state.SkipWithError(message.c_str());
  }
}
BENCHMARK(BM_OneRowSelect)->Iterations(20000);

}  // namespace
