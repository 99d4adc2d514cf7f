// Costs of the log writers, each against the same rows inserted in the same
// run by raw prepared SQLite statements in one transaction: PutLogUrls of
// 100 records with 3 categories each, and PutLogTerms of 100 records, on a
// file that already holds 100 000 URL-log rows and 300 000 category rows.
// Each URL batch is dated a batch later than the one before, as the
// filtering client dates its records by request time, so that the rows go
// where the unsent rows' index puts new rows (a batch of the same times
// stored again and again would scatter over that index instead). A writer
// that costs more than twice its baseline ends with an error.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "logs/logs.h"
#include "platform/com/atlmodule.h"
#include "platform/com/unicode.h"
#include "platform/registry/registry.h"
#include "schema/schema_sql.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMaxWriterRatio = 2.0;
constexpr int kBatch = 100;
constexpr int kCategories = 3;

// The administrator key material and the settings text of the test
// installations.
constexpr BYTE kAdminKey[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr char kSettingsText[] = "WkFMGEJ6X7ajZcaeEG8RQNHAKEQHcd1ZAfOMNucIWBAR6pp+AKT5kw==";

// The module object that the objects created here count their lives in.
BEGIN_OBJECT_MAP(ObjectMap)
END_OBJECT_MAP()
constexpr GUID kBenchLibrary = MakeGuid("6C1B7E0A-2F4D-4E8B-9A35-0D7C2B1E4F60");
CAtlDllModule g_module(ObjectMap, kBenchLibrary, kBenchLibrary);

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = std::string(sql) + ": " + (message != nullptr ? message : "");
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

// An installation in a temporary directory: registry settings naming a
// database of the shipped schema with the URL log filled, and a Logs object
// on it.
class Installation {
 public:
  Installation() {
    char dir[] = "/tmp/kalvex-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    m_dir = dir;
    m_path = m_dir + "/bench.db";
    setenv("KALVEX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
    setenv("KALVEX_EVENTLOG", (m_dir + "/events.log").c_str(), 1);
    sqlite3* db = nullptr;
    sqlite3_open_v2(m_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Exec(db, Qub::Schema::kSchemaSql);
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
         "INSERT INTO USysTable12 (Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,Field12) "
         "SELECT 'user','host'||i||'.example','/page','q=1','browser.exe',1,100,1577876400+i,0,0,1 FROM n");
    Exec(db,
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<299999) "
         "INSERT INTO USysTable18 (Field2,Field3) SELECT i/3+1, i%3+1 FROM n");
    sqlite3_close(db);

    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel\\NorvaneHome2", 0, nullptr, REG_OPTION_NON_VOLATILE,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const std::u16string path = platform::com::Utf8ToUtf16(m_path);
    std::vector<BYTE> blob(std::rbegin(kAdminKey), std::rend(kAdminKey));
    RegSetValueExW(key, u"DB", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>(2 * (path.size() + 1)));
    RegSetValueExW(key, u"Settings", 0, REG_BINARY, reinterpret_cast<const BYTE*>(kSettingsText),
                   sizeof kSettingsText);
    RegSetValueExW(key, u"Vrel Administrator", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
    RegCloseKey(key);
    if (CLogs::CreateInstance(&m_logs) != S_OK) throw std::runtime_error("cannot create the Logs object");
  }
  ~Installation() {
    if (m_logs != nullptr) m_logs->Release();
    std::filesystem::remove_all(m_dir);
  }
  const std::string& path() const { return m_path; }
  ILogs2* logs() { return m_logs; }

 private:
  std::string m_dir;
  std::string m_path;
  ILogs2* m_logs = nullptr;
};

// The median of per-iteration times in microseconds: a shared machine's
// spikes move it little, where they would move a mean.
double MedianMicros(std::vector<Clock::duration> times) {
  std::sort(times.begin(), times.end());
  return std::chrono::duration<double, std::micro>(times[times.size() / 2]).count();
}

void Check(benchmark::State& state, const char* what, const std::vector<Clock::duration>& writer,
           const std::vector<Clock::duration>& raw) {
  const double writerMicros = MedianMicros(writer);
  const double rawMicros = MedianMicros(raw);
  state.counters["writer_us"] = writerMicros;
  state.counters["raw_us"] = rawMicros;
  state.counters["writer_over_raw"] = writerMicros / rawMicros;
  if (writerMicros / rawMicros > kMaxWriterRatio) {
    const std::string message = std::string(what) + " costs more than twice the raw inserts: " +
                                std::to_string(writerMicros) + " us against " + std::to_string(rawMicros) + " us";
    state.SkipWithError(message.c_str());
  }
}

// BSTRs of a batch, freed with it.
class BatchTexts {
 public:
  ~BatchTexts() {
    for (BSTR t : m_texts) SysFreeString(t);
  }
  BSTR operator()(const std::u16string& s) {
    m_texts.push_back(SysAllocStringLen(s.data(), static_cast<UINT>(s.size())));
    return m_texts.back();
  }

 private:
  std::vector<BSTR> m_texts;
};

// The raw baseline's statements on a connection of their own.
class RawWriter {
 public:
  RawWriter(const std::string& path, const std::vector<const char*>& statements) {
    sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(m_db, 5000);
    Exec(m_db, "PRAGMA synchronous=NORMAL");
    for (const char* sql : statements) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sql);
      m_statements.push_back(stmt);
    }
  }
  ~RawWriter() {
    for (sqlite3_stmt* stmt : m_statements) sqlite3_finalize(stmt);
    sqlite3_close(m_db);
  }
  sqlite3* db() { return m_db; }
  sqlite3_stmt* operator[](std::size_t i) { return m_statements[i]; }
  static void Step(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error("raw insert failed");
    sqlite3_reset(stmt);
  }

 private:
  sqlite3* m_db = nullptr;
  std::vector<sqlite3_stmt*> m_statements;
};

// Times `writer` (which returns the call's HRESULT) against `raw` (the same
// rows by the raw statements of `baseline`, in one transaction), one after
// the other in each iteration, and checks the ratio of the medians.
template <class Writer, class Raw>
void Compare(benchmark::State& state, const char* what, RawWriter& baseline, Writer&& writer, Raw&& raw) {
  std::vector<Clock::duration> writerTimes, rawTimes;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (writer() != S_OK) state.SkipWithError("the writer failed");
    auto t1 = Clock::now();
    Exec(baseline.db(), "BEGIN IMMEDIATE");
    raw();
    Exec(baseline.db(), "COMMIT");
    auto t2 = Clock::now();
    writerTimes.push_back(t1 - t0);
    rawTimes.push_back(t2 - t1);
  }
  Check(state, what, writerTimes, rawTimes);
}

std::u16string Numbered(const char16_t* prefix, int i) {
  return prefix + platform::com::Utf8ToUtf16(std::to_string(i));
}

// One installation for the process: the server keeps the database settings
// it loaded first.
Installation& Shared() {
  static Installation installation;
  return installation;
}

void BM_PutLogUrls(benchmark::State& state) {
  Installation& installation = Shared();
  BatchTexts text;
  std::vector<LOG_URL> batch(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    LOG_URL& r = batch[i];
    r = LOG_URL{text(u"alice"), text(Numbered(u"new", i) + u".example.org"), text(u"/index.html"), text(u"q=search"),
                text(u"browser.exe"), 1, 2048, 43831.5 + i / 86400.0, 0, kCategories, HTTPS, {}};
    for (int j = 0; j < kCategories; ++j) r.m_categories[j] = j + 1;
  }
  RawWriter raw(installation.path(),
                {"INSERT INTO USysTable12 (Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,"
                 "Field12) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                 "INSERT INTO USysTable18 (Field2,Field3) VALUES (?,?)"});
  int rawSeconds = 1577876400;  // the log seconds of the writer's first batch
  Compare(
      state, "PutLogUrls", raw,
      [&] {
        for (LOG_URL& r : batch) r.m_datetime += kBatch / 86400.0;
        return installation.logs()->PutLogUrls(kBatch, batch.data());
      },
      [&] {
        rawSeconds += kBatch;
        int second = rawSeconds;
        for (const LOG_URL& r : batch) {
          sqlite3_stmt* url = raw[0];
          int k = 1;
          for (BSTR t : {r.m_username, r.m_domain, r.m_page, r.m_params, r.m_process}) {
            sqlite3_bind_text16(url, k++, t, static_cast<int>(SysStringLen(t) * 2), SQLITE_STATIC);
          }
          sqlite3_bind_int(url, k++, static_cast<unsigned char>(r.m_allowAct));
          sqlite3_bind_int(url, k++, r.m_traffic);
          sqlite3_bind_int(url, k++, second++);
          sqlite3_bind_int(url, k++, 0);
          sqlite3_bind_int(url, k++, r.m_search);
          sqlite3_bind_int(url, k++, r.m_scheme);
          RawWriter::Step(url);
          const sqlite3_int64 id = sqlite3_last_insert_rowid(raw.db());
          for (int j = 0; j < r.m_nCategories; ++j) {
            sqlite3_bind_int64(raw[1], 1, id);
            sqlite3_bind_int(raw[1], 2, r.m_categories[j]);
            RawWriter::Step(raw[1]);
          }
        }
      });
}
BENCHMARK(BM_PutLogUrls)->Iterations(200);

void BM_PutLogTerms(benchmark::State& state) {
  Installation& installation = Shared();
  BatchTexts text;
  std::vector<_LOG_TERM> batch(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    batch[i] = _LOG_TERM{text(u"alice"), text(Numbered(u"term", i)), text(u"/search?q=term"), 1, 2, 3, 43831.5};
  }
  RawWriter raw(installation.path(), {"INSERT INTO USysTable13 (Field2,Field3,Field4,Field5,Field6,Field7,Field8,"
                                      "Field9) VALUES (?,?,?,?,?,?,?,?)"});
  Compare(
      state, "PutLogTerms", raw, [&] { return installation.logs()->PutLogTerms(kBatch, batch.data()); },
      [&] {
        for (const _LOG_TERM& r : batch) {
          sqlite3_stmt* term = raw[0];
          sqlite3_bind_text16(term, 1, r.m_username, static_cast<int>(SysStringLen(r.m_username) * 2), SQLITE_STATIC);
          sqlite3_bind_text16(term, 2, r.m_term, static_cast<int>(SysStringLen(r.m_term) * 2), SQLITE_STATIC);
          sqlite3_bind_int(term, 3, r.m_nHitUrl);
          sqlite3_bind_int(term, 4, r.m_nHitParams);
          sqlite3_bind_int(term, 5, r.m_nHitBody);
          sqlite3_bind_double(term, 6, r.m_datetime);
          sqlite3_bind_int(term, 7, 0);
          sqlite3_bind_text16(term, 8, r.m_page, static_cast<int>(SysStringLen(r.m_page) * 2), SQLITE_STATIC);
          RawWriter::Step(term);
        }
      });
}
BENCHMARK(BM_PutLogTerms)->Iterations(200);

}  // namespace
