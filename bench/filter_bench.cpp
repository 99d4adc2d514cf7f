// Costs of the URL check, each against a baseline measured in the same run,
// on a database of 100 000 list entries (1 000 of them patterns) and
// 100 000 cache entries, with checks rotating over 1 000 known hosts:
//   - the first check of a known bare host (a list hit and a cache hit,
//     nothing kept from before) against the bare decision statement, bound
//     with cipher texts made beforehand and stepped on the same file;
//   - a repeated check of it against a first check;
//   - a URL with a path (matched on the whole list) against a bare host;
//   - eight threads on one object against one thread, first checks
//     (through the object's index, and on an object without one) and
//     repeats, beside eight spinning threads;
//   - a 16 KB host and a 1 MB URL against an ordinary first check;
//   - PutLogUrls against raw inserts while eight threads check.
// A target that is missed ends the program with a non-zero status.
//
// With --domains F --requests F [--threads N] the program instead fills a
// fresh black list from F (one domain a line) through the project's
// writers, answers the hosts nobody knows from a loopback DNS category
// server (a private network namespace, root), checks every URL of the
// requests file (a leading "scheme://" cut) in three passes and prints the
// decisions per second of each, the allowed and denied counts and, last,
// "checkurl: N decisions/s" (the best of the passes after the first). With
// --workload it makes such a workload itself and runs squidGuard on the
// same list and requests, on the same core, once before each of five
// passes from the second on, for the ratio of the best of each.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "categorisation/endpoints.h"
#include "filter/check_allow_sql.h"
#include "filter/change_counter.h"
#include "filter/check_caches.h"
#include "filter/decision_index.h"
#include "filter/filter.h"
#include "logs/logs.h"
#include "platform/com/bstr.h"
#include "platform/com/unicode.h"
#include "platform/oledb/sqlite_connection.h"
#include "platform/registry/registry.h"
#include "schema/engine_accessors.h"
#include "schema/schema_sql.h"
#include "schema/settings_row.h"
#include "support/database_settings.h"
#include "tests/peers/dns_peer.h"
#include "tests/peers/private_network.h"

CAtlModule g_benchModule;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMaxFirstCheckRatio = 0.9;
constexpr double kMaxRepeatedCheckRatio = 0.25;
constexpr double kMaxPathRatio = 2.0;
constexpr double kMaxLongInputRatio = 2.0;
constexpr double kMaxLogWriterRatio = 2.0;
constexpr double kMinThreadSpeedUp = 6.0;
constexpr int kThreads = 8;
constexpr int kKnownHosts = 1000;
constexpr int kListEntries = 100000;
constexpr int kPatterns = 1000;
constexpr int kCacheEntries = 100000;

constexpr BYTE kAdminKey[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr char kSettingsText[] = "WkFMGEJ6X7ajZcaeEG8RQNHAKEQHcd1ZAfOMNucIWBAR6pp+AKT5kw==";
constexpr const char16_t* kUser = u"S-1-5-21-1-2-3-1001";

bool g_missed = false;

void Miss(benchmark::State& state, const std::string& message) {
  g_missed = true;
  state.SkipWithError(message.c_str());
}

double MicrosPer(Clock::duration d, int64_t n) {
  return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(n);
}

std::string Narrow(const CStringW& text) { return platform::com::Utf16ToUtf8(std::u16string_view(text)); }

// A temporary installation: registry, kernel objects and event log in a
// directory of their own, the key material as the installer writes it, and
// a database of the shipped schema with the settings row, one policy and
// its actions.
class Installation {
 public:
  Installation() {
    char dir[] = "/tmp/kalvex-filter-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    m_dir = dir;
    setenv("KALVEX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
    setenv("KALVEX_KERNEL_DIR", (m_dir + "/kernel").c_str(), 1);
    setenv("KALVEX_EVENTLOG", (m_dir + "/events.log").c_str(), 1);
    setenv("KALVEX_SECURITY_STORE", (m_dir + "/security.db").c_str(), 1);
    m_path = m_dir + "/kalvex.db";
    if (sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
        sqlite3_exec(m_db, Qub::Schema::kSchemaSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error("schema");
    }
    sqlite3_exec(m_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    WriteRegistry();
    if (m_crypto.SetPassword(kSettingsText, kAdminKey, sizeof kAdminKey) != 1) throw std::runtime_error("keys");
    Exec("INSERT INTO USysTable5 (Field1,Field2,Field3) VALUES (1,'" + EncInt(1) + "','" + EncInt(1) + "')");
    Exec("INSERT INTO USysTable5 (Field1,Field2,Field3) VALUES (2,'" + EncInt(0) + "','" + EncInt(1) + "')");
    Exec("INSERT INTO USysTable4 (Field1,Field2,Field3,Field9) VALUES (1,2,1,1)");
    Exec("INSERT INTO USysTable9 (Field1) VALUES (1)");
    for (LONG number = 1; number <= 50; ++number) {
      Exec("INSERT INTO USysTable7 (Field1,Field2) VALUES (" + std::to_string(number + 100) + ",'" + EncInt(number) +
           "')");
      if (number <= 25) Exec("INSERT INTO USysTable6 (Field1,Field2) VALUES (1," + std::to_string(number + 100) + ")");
    }
    if (Qub::LoadDatabaseSettings() != 1) throw std::runtime_error("settings");
    if (m_source.Open(CStringW(Qub::BuildConnectionString(platform::com::Utf8ToUtf16(m_path)))) != S_OK) {
      throw std::runtime_error("open");
    }
    m_source.OpenSession(m_session);
    OLEDBCryptoRecordTable<CManagerVrelAccessor> table(m_session, &m_crypto);
    table.OpenDefault();
    table.SetAllStatus(DBSTATUS_S_IGNORE);
    table.SetDefaults(1, Stop, 2, false, WindowsIdentification);
    table.CManagerVrelAccessor::InsertRow();
  }
  ~Installation() {
    m_session = Qub::OLEDB::OLEDBSession();
    sqlite3_close(m_db);
    std::system(("rm -rf '" + m_dir + "'").c_str());
  }

  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(text + ": " + sql);
    }
  }
  std::string EncInt(LONG value) {
    char text[45] = {};
    m_crypto.EncryptInt(&value, text, sizeof text);
    return text;
  }
  std::string EncDouble(double value) {
    char text[52] = {};
    m_crypto.EncryptDouble(&value, text, sizeof text);
    return text;
  }
  std::string EncText(const std::u16string& text) {
    CStringW cipher;
    m_crypto.EncryptStr(text, cipher);
    return Narrow(cipher);
  }

  // The bench's lists and cache: 1 000 known hosts listed white and cached
  // with a category, 98 000 further listed hosts, 1 000 patterns, 99 000
  // further cached hosts.
  void FillLists() {
    Exec("BEGIN");
    sqlite3_stmt* list = Prepare("INSERT INTO USysTable17 (Field2,Field3,Field4,Field5,Field6) VALUES (?,?,?,?,1)");
    sqlite3_stmt* cache = Prepare("INSERT INTO USysTable15 (Field2,Field3,Field4) VALUES (?,?,?)");
    sqlite3_stmt* link = Prepare("INSERT INTO USysTable16 (Field1,Field2) VALUES (last_insert_rowid(),?)");
    const std::string zero = EncDouble(0.0);
    const std::string black = EncInt(-1);
    const std::string white = EncInt(0);
    const std::string answered = EncInt(6);
    auto addList = [&](const std::u16string& url, const std::string& type) {
      Step(list, {EncText(url), type, zero, zero});
    };
    auto addCache = [&](const std::u16string& host, int category) {
      Step(cache, {EncText(host), zero, answered});
      sqlite3_bind_int(link, 1, category + 100);
      Step(link, {});
    };
    for (int i = 0; i < kKnownHosts; ++i) {
      addList(KnownHost(i), white);
      addCache(KnownHost(i), i % 50 + 1);
    }
    for (int i = 0; i < kPatterns; ++i) {
      addList(i % 2 == 0 ? Name(u"*/nomatch", i, u"") : Name(u"never", i, u".bench/*"), black);
    }
    for (int i = 0; i < kListEntries - kKnownHosts - kPatterns; ++i) addList(Name(u"l", i, u".bench"), black);
    for (int i = 0; i < kCacheEntries - kKnownHosts; ++i) addCache(Name(u"c", i, u".bench"), i % 50 + 1);
    sqlite3_finalize(list);
    sqlite3_finalize(cache);
    sqlite3_finalize(link);
    Exec("COMMIT");
  }

  // `prefix`, the decimal `i`, `suffix`.
  static std::u16string Name(const char16_t* prefix, int i, const char16_t* suffix) {
    std::u16string name(prefix);
    name.append(platform::com::Utf8ToUtf16(std::to_string(i)));
    name.append(suffix);
    return name;
  }
  static std::u16string KnownHost(int i) { return Name(u"k", i, u".bench"); }

  const std::string& path() const { return m_path; }
  CColumnCrypto& crypto() { return m_crypto; }
  Qub::OLEDB::OLEDBSession& session() { return m_session; }

 private:
  void WriteRegistry() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel\\NorvaneHome2", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
      throw std::runtime_error("registry");
    }
    auto text = [&](const char16_t* name, const std::u16string& value) {
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>(2 * (value.size() + 1)));
    };
    text(u"DB", platform::com::Utf8ToUtf16(m_path));
    text(u"AddressDNS", u"127.0.0.1");
    const std::vector<BYTE> blob(std::rbegin(kAdminKey), std::rend(kAdminKey));
    RegSetValueExW(key, u"Settings", 0, REG_BINARY, reinterpret_cast<const BYTE*>(kSettingsText), sizeof kSettingsText);
    RegSetValueExW(key, u"Vrel Administrator", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
    RegCloseKey(key);
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sql);
    return stmt;
  }
  static void Step(sqlite3_stmt* stmt, std::initializer_list<std::string> texts) {
    int i = 1;
    for (const std::string& t : texts) sqlite3_bind_text(stmt, i++, t.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error("insert");
    sqlite3_reset(stmt);
  }

  std::string m_dir;
  std::string m_path;
  sqlite3* m_db = nullptr;
  CColumnCrypto m_crypto;
  Qub::OLEDB::OLEDBDataSource m_source;
  Qub::OLEDB::OLEDBSession m_session;
};

Installation& TheInstallationWithoutLists() {
  static Installation installation;
  return installation;
}

Installation& TheInstallation() {
  Installation& installation = TheInstallationWithoutLists();
  static const bool filled = (installation.FillLists(), true);
  (void)filled;
  return installation;
}

// A Filter object as its clients hold it, and the engine behind it.
struct FilterObject {
  FilterObject() {
    if (CFilter::_CreatorClass::CreateInstance(nullptr, uuidof<IFilter2>(), reinterpret_cast<void**>(&filter)) != S_OK) {
      throw std::runtime_error("the Filter object cannot be created");
    }
  }
  ~FilterObject() { filter->Release(); }
  CFilter& engine() { return *static_cast<CFilter*>(filter); }

  IFilter2* filter = nullptr;
};

// Waits until the object's index of the file is made under the counter
// as it is now, as it is in a filter that has run a while; the time it
// took, in milliseconds (-1 when it was not made within a minute).
double WaitForIndex(FilterObject& object, Installation& installation) {
  filter::ChangeCount count;
  if (!object.engine().m_index || !filter::ReadChangeCounter(installation.session(), count)) return -1;
  const filter::CacheStamp stamp{Qub::GetDatabaseSettings().m_keyGeneration, count.all};
  const auto t0 = Clock::now();
  if (!object.engine().m_index->WaitFor(stamp, std::chrono::minutes(1))) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Checker {
  explicit Checker(IFilter2* filter) : m_filter(filter), m_sid(kUser) {}
  HRESULT Check(const std::u16string& url, _CHECK_PARAMS& record) {
    // Made from the text and its length, as a caller that holds the URL
    // does: no scan of the text for its end.
    CComBSTR text{std::u16string_view(url)};
    return Check(text, record);
  }
  // With the URL's string made beforehand.
  HRESULT Check(BSTR url, _CHECK_PARAMS& record) {
    record = _CHECK_PARAMS{};
    record.maxCategories = 8;
    record.categories = m_categories;
    return m_filter->CheckURL(m_sid, url, &record);
  }
  IFilter2* m_filter;
  CComBSTR m_sid;
  LONG m_categories[8] = {};
};

// The decision statement stepped directly on a connection of its own, with
// every cipher text made beforehand.
class BareDecision {
 public:
  explicit BareDecision(Installation& installation) {
    sqlite3_open_v2(installation.path().c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
    const std::string sql = platform::com::Utf16ToUtf8(filter::BoundCheckAllowSql(2));
    if (sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(m_db));
    }
    filter::DecisionConstants constants;
    filter::MakeDecisionConstants(installation.crypto(), constants);
    for (const CStringW& c : constants.texts) m_constants.push_back(Narrow(c));
    m_sid = installation.EncText(kUser);
    for (int i = 0; i < kKnownHosts; ++i) {
      m_hosts.push_back(installation.EncText(Installation::KnownHost(i)));
    }
    m_parent = installation.EncText(u"bench");
  }
  ~BareDecision() {
    sqlite3_finalize(m_stmt);
    sqlite3_close(m_db);
  }
  int Run(int host) {
    int i = 1;
    for (const std::string& c : m_constants) sqlite3_bind_text(m_stmt, i++, c.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(m_stmt, filter::kParamUserSid, m_sid.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(m_stmt, filter::kParamFirstDomain, m_hosts[host].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(m_stmt, filter::kParamFirstDomain + 1, m_parent.c_str(), -1, SQLITE_STATIC);
    int code = -1;
    if (sqlite3_step(m_stmt) == SQLITE_ROW) code = sqlite3_column_int(m_stmt, 0);
    sqlite3_reset(m_stmt);
    return code;
  }

 private:
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
  std::vector<std::string> m_constants;
  std::string m_sid;
  std::vector<std::string> m_hosts;
  std::string m_parent;
};

// Microseconds per check of `urls` (texts, or strings made beforehand),
// rotating, `rounds` times over.
template <class Url>
double TimeChecks(Checker& checker, const std::vector<Url>& urls, int rounds, benchmark::State& state) {
  _CHECK_PARAMS record{};
  const auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& url : urls) {
      if (checker.Check(url, record) != S_OK) {
        Miss(state, "a check failed");
        return 0;
      }
      benchmark::DoNotOptimize(record.bCheckSuccess);
    }
  }
  return MicrosPer(Clock::now() - t0, static_cast<int64_t>(rounds) * static_cast<int64_t>(urls.size()));
}

// The strings of `urls`, made before any check of them is timed.
std::vector<CComBSTR> Arguments(const std::vector<std::u16string>& urls) {
  return std::vector<CComBSTR>(urls.begin(), urls.end());
}

std::vector<std::u16string> KnownUrls(const std::u16string& suffix) {
  std::vector<std::u16string> urls;
  for (int i = 0; i < kKnownHosts; ++i) urls.push_back(Installation::Name(u"k", i, u".bench").append(suffix));
  return urls;
}

// The median of `values`.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Page faults (minor and major) of the calling thread so far.
long ThreadFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

void BM_CheckUrl(benchmark::State& state) {
  Installation& installation = TheInstallation();
  FilterObject object;
  const std::vector<std::u16string> hosts = KnownUrls(u"");
  const std::vector<std::u16string> paths = KnownUrls(u"/some/path?q=1");
  std::vector<double> bareUs, firstUs, repeatedUs, pathUs, firstRatio, repeatedRatio, pathRatio, faults;
  for (auto _ : state) {
    // On a worker thread of its own, as the filtering client calls: a
    // thread that has not run the setup's allocations before.
    std::thread worker([&] {
      Checker checker(object.filter);
      BareDecision bare(installation);
      // Warm: every statement prepared, every context keyed, every text made.
      object.engine().m_caches->SetAnswersKept(false);
      TimeChecks(checker, hosts, 1, state);
      TimeChecks(checker, paths, 1, state);
      // The timed rounds run with the index made, as in a filter that has
      // run a while (it is made on the object's thread soon after the
      // first checks).
      std::fprintf(stderr, "index made %.0f ms after the warm-up\n", WaitForIndex(object, installation));
      // Rounds of each measure in turn, so that a change of the machine's
      // load falls on all of them alike.
      for (int round = 0; round < 7; ++round) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kKnownHosts; ++i) benchmark::DoNotOptimize(bare.Run(i));
        bareUs.push_back(MicrosPer(Clock::now() - t0, kKnownHosts));
        object.engine().m_caches->SetAnswersKept(false);
        const long faults0 = ThreadFaults();
        firstUs.push_back(TimeChecks(checker, hosts, 1, state));
        faults.push_back(static_cast<double>(ThreadFaults() - faults0) / kKnownHosts);
        pathUs.push_back(TimeChecks(checker, paths, 1, state));
        // An answer is kept from the second ask of its URL.
        object.engine().m_caches->SetAnswersKept(true);
        TimeChecks(checker, hosts, 2, state);
        repeatedUs.push_back(TimeChecks(checker, hosts, 1, state));
        firstRatio.push_back(firstUs.back() / bareUs.back());
        repeatedRatio.push_back(repeatedUs.back() / firstUs.back());
        pathRatio.push_back(pathUs.back() / firstUs.back());
      }
    });
    worker.join();
  }
  state.counters["bare_decision_us"] = Median(bareUs);
  state.counters["first_check_us"] = Median(firstUs);
  state.counters["repeated_check_us"] = Median(repeatedUs);
  state.counters["path_check_us"] = Median(pathUs);
  state.counters["first_over_bare"] = Median(firstRatio);
  state.counters["repeated_over_first"] = Median(repeatedRatio);
  state.counters["path_over_host"] = Median(pathRatio);
  state.counters["faults_per_first_check"] = Median(faults);
  std::fprintf(stderr,
               "worker thread: bare %.1f us, first %.1f us (%.2fx bare, %.3f page faults a check), repeated %.1f us "
               "(%.2fx first), path %.1f us (%.2fx host)\n",
               Median(bareUs), Median(firstUs), Median(firstRatio), Median(faults), Median(repeatedUs),
               Median(repeatedRatio), Median(pathUs), Median(pathRatio));
  std::string missed;
  if (Median(firstRatio) > kMaxFirstCheckRatio) missed += "first check " + std::to_string(Median(firstRatio)) + "x; ";
  if (Median(repeatedRatio) > kMaxRepeatedCheckRatio) {
    missed += "repeated check " + std::to_string(Median(repeatedRatio)) + "x; ";
  }
  if (Median(pathRatio) > kMaxPathRatio) missed += "path URL " + std::to_string(Median(pathRatio)) + "x; ";
  if (!missed.empty()) Miss(state, "missed: " + missed);
}
BENCHMARK(BM_CheckUrl)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU seconds of the calling thread.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall seconds and the summed CPU seconds of `threads` threads each
// running `work` once, started together.
struct ParallelRun {
  double wall = 0;
  double cpu = 0;
};
template <class Work>
ParallelRun RunParallel(int threads, Work&& work) {
  std::vector<std::thread> workers;
  std::vector<double> cpu(static_cast<size_t>(threads), 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ++ready;
      while (!go) std::this_thread::yield();
      const double c0 = ThreadCpuSeconds();
      work();
      cpu[static_cast<size_t>(t)] = ThreadCpuSeconds() - c0;
    });
  }
  while (ready != threads) std::this_thread::yield();
  const auto t0 = Clock::now();
  go = true;
  for (auto& worker : workers) worker.join();
  ParallelRun run;
  run.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  for (double c : cpu) run.cpu += c;
  return run;
}

// A fixed piece of pure CPU work that shares nothing between threads.
void Spin() {
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  benchmark::DoNotOptimize(x);
}

void BM_CheckUrlThreads(benchmark::State& state) {
  if (std::thread::hardware_concurrency() < kThreads) {
    state.SkipWithError("fewer than 8 cores: not measured");
    return;
  }
  Installation& installation = TheInstallation();
  FilterObject object;
  // The same checks on an object that keeps no index: the first checks of
  // a file that changes all the time, which are decided by the statements.
  setenv("KALVEX_FILTER_CACHE_BYTES", "33554432,2097152,16777216,0", 1);
  FilterObject withoutIndex;
  unsetenv("KALVEX_FILTER_CACHE_BYTES");
  IFilter2* checked = object.filter;
  const std::vector<std::u16string> urls = KnownUrls(u"");
  // Rounds over the URLs by kind: first checks (no answer kept) through
  // the index, repeats, and first checks by the statements, so that a run
  // of each lasts tens of milliseconds and the start and end of its
  // threads weigh little against it.
  constexpr int kKinds = 3;
  constexpr const char* kKindNames[kKinds] = {"first checks", "repeats", "first checks without the index"};
  constexpr int kRounds = 3;
  constexpr int kRoundsOfKind[kKinds] = {40, 40, kRounds};
  int rounds = kRounds;
  double speedUp[kKinds] = {0, 0, 0};
  double idleSpeedUp = 0;  // of the spinning threads, the best pairing
  bool measurable = false;
  std::atomic<int> failures{0};
  auto checks = [&] {
    Checker checker(checked);
    _CHECK_PARAMS record{};
    // Counted apart and added once: an atomic written at every check would
    // be a line all threads wait for, which the checks themselves are not.
    int failed = 0;
    for (int r = 0; r < rounds; ++r) {
      for (const auto& url : urls) failed += checker.Check(url, record) != S_OK;
    }
    failures += failed;
  };
  for (auto _ : state) {
    for (int kind = 0; kind < kKinds; ++kind) {
      FilterObject& current = kind == 2 ? withoutIndex : object;
      checked = current.filter;
      current.engine().m_caches->SetAnswersKept(kind == 1);
      rounds = kRoundsOfKind[kind];
      // Warm: every thread's connection opened, its statements prepared,
      // and for the repeats every answer kept.
      RunParallel(kThreads, checks);
      // The first checks through the index run once it is made, as in a
      // filter that has run a while.
      if (kind == 0) std::fprintf(stderr, "index made %.0f ms after the warm-up\n", WaitForIndex(object, installation));
      // The best of three: a loaded machine can only lower the figure. Each
      // attempt is paired with eight threads of pure CPU work against one,
      // which tells how many cores the machine gave at that moment; an
      // attempt counts only when they ran at least 6x one. The one thread
      // is a worker thread too, as every client thread is.
      for (int attempt = 0; attempt < 3; ++attempt) {
        const ParallelRun one = RunParallel(1, checks);
        const ParallelRun all = RunParallel(kThreads, checks);
        const ParallelRun spinOne = RunParallel(1, Spin);
        const ParallelRun spinAll = RunParallel(kThreads, Spin);
        const double idle = kThreads * spinOne.wall / spinAll.wall;
        const double gain = kThreads * one.wall / all.wall;
        const double n = static_cast<double>(rounds) * static_cast<double>(urls.size());
        std::fprintf(stderr,
                     "%s: 8 threads %.2fx one (CPU %.0f%% of 8 cores, %.1f us CPU a check against %.1f us alone); "
                     "spinning threads %.2fx one (CPU %.0f%%)\n",
                     kKindNames[kind], gain, 100 * all.cpu / (kThreads * all.wall),
                     1e6 * all.cpu / (kThreads * n), 1e6 * one.cpu / n, idle,
                     100 * spinAll.cpu / (kThreads * spinAll.wall));
        if (idle >= kMinThreadSpeedUp) measurable = true;
        idleSpeedUp = std::max(idleSpeedUp, idle);
        speedUp[kind] = std::max(speedUp[kind], gain);
      }
    }
    if (failures != 0) Miss(state, "a check failed");
  }
  // For reference: the bare decision statement alone, stepped on eight
  // connections of its own against one. SQLite takes one process-wide
  // mutex (its page-cache statistics) several times for every temporary
  // B-tree a statement opens, which bounds both figures alike.
  std::vector<std::unique_ptr<BareDecision>> bares;
  for (int t = 0; t < kThreads; ++t) bares.push_back(std::make_unique<BareDecision>(TheInstallation()));
  std::atomic<int> next{0};
  auto bareRuns = [&] {
    BareDecision& bare = *bares[static_cast<size_t>(next++ % kThreads)];
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kKnownHosts; ++i) benchmark::DoNotOptimize(bare.Run(i));
    }
  };
  RunParallel(kThreads, bareRuns);
  double bareSpeedUp = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ParallelRun one = RunParallel(1, bareRuns);
    const ParallelRun all = RunParallel(kThreads, bareRuns);
    bareSpeedUp = std::max(bareSpeedUp, kThreads * one.wall / all.wall);
  }
  std::fprintf(stderr, "bare decision statement on 8 connections: %.2fx one\n", bareSpeedUp);
  state.counters["bare_speed_up"] = bareSpeedUp;
  state.counters["first_speed_up"] = speedUp[0];
  state.counters["repeat_speed_up"] = speedUp[1];
  state.counters["first_without_index_speed_up"] = speedUp[2];
  state.counters["spin_speed_up"] = idleSpeedUp;
  if (speedUp[0] >= kMinThreadSpeedUp && speedUp[1] >= kMinThreadSpeedUp && speedUp[2] >= kMinThreadSpeedUp) return;
  if (!measurable) {
    state.SkipWithError(("fewer than 8 idle cores (8 spinning threads did at best " + std::to_string(idleSpeedUp) +
                         "x one): not measured")
                            .c_str());
    return;
  }
  Miss(state, "8 threads do " + std::to_string(speedUp[0]) + "x (first checks), " + std::to_string(speedUp[1]) +
                  "x (repeats) and " + std::to_string(speedUp[2]) + "x (first checks without the index) the work of one");
}
BENCHMARK(BM_CheckUrlThreads)->Iterations(1)->Unit(benchmark::kMillisecond);

// Microseconds of each check of `urls` in turn, timed one by one, each
// URL's string written again just before its check, untimed, as a caller
// writes the URL it then asks about; what reading the clock itself costs
// is taken off.
double TimeCallerMadeChecks(Checker& checker, const std::vector<std::u16string>& texts,
                            const std::vector<CComBSTR>& urls, benchmark::State& state) {
  std::vector<Clock::duration> clock;
  for (int i = 0; i < 64; ++i) {
    const auto t0 = Clock::now();
    clock.push_back(Clock::now() - t0);
  }
  std::nth_element(clock.begin(), clock.begin() + 32, clock.end());
  _CHECK_PARAMS record{};
  Clock::duration total{};
  for (size_t i = 0; i < urls.size(); ++i) {
    std::memcpy(urls[i].m_str, texts[i].data(), texts[i].size() * sizeof(char16_t));
    const auto t0 = Clock::now();
    const HRESULT hr = checker.Check(urls[i].m_str, record);
    total += Clock::now() - t0 - clock[32];
    if (hr != S_OK) {
      Miss(state, "a check failed");
      return 0;
    }
    benchmark::DoNotOptimize(record.bCheckSuccess);
  }
  return MicrosPer(total, static_cast<int64_t>(urls.size()));
}

// A 16 KB host and a 1 MB URL against an ordinary first check, on a worker
// thread, nothing kept from before: an over-long input costs no more than
// a small multiple of a check. Every URL's string is made before the
// timing, the ordinary ones too: making a 1 MB string is the caller's
// cost, not the check's. The target is the check's own cost: each kind
// checked in rounds, so that what a check reads (its URL, the object's
// data) sits in the caches as for checks that come often. Printed beside
// it, not targets: the checks of URLs just written by the caller (for a
// 1 MB URL that write itself has pushed the object's data out of the near
// caches), and of strings left untouched since they were made (a 16 KB
// host's 32 KB then come from far memory).
void BM_LongInputs(benchmark::State& state) {
  Installation& installation = TheInstallation();
  FilterObject object;
  object.engine().m_caches->SetAnswersKept(false);
  const std::vector<std::u16string> hostTexts = KnownUrls(u"");
  // Labels of 63 characters, the longest DNS label; for information, the
  // same length in one-character labels (127 of them decided).
  std::vector<std::u16string> longHostTexts, manyLabelTexts, longUrlTexts;
  for (int i = 0; i < 20; ++i) {
    std::u16string host, labels;
    while (host.size() < 16 * 1024) host += std::u16string(63, u'x') + u".";
    while (labels.size() < 16 * 1024) labels += u"x.";
    longHostTexts.push_back(host + hostTexts[static_cast<size_t>(i)]);
    manyLabelTexts.push_back(labels + hostTexts[static_cast<size_t>(i)]);
    longUrlTexts.push_back(hostTexts[static_cast<size_t>(i)] + u"/" + std::u16string(1024 * 1024, u'p'));
  }
  const std::vector<CComBSTR> hosts = Arguments(hostTexts), longHosts = Arguments(longHostTexts),
                              manyLabels = Arguments(manyLabelTexts), longUrls = Arguments(longUrlTexts);
  // By regime: in rounds (the target), just written, untouched.
  constexpr int kRegimes = 3;
  std::vector<double> ordinary[kRegimes], host16k[kRegimes], url1m[kRegimes], labels16k;
  for (auto _ : state) {
    std::thread worker([&] {
      Checker checker(object.filter);
      TimeChecks(checker, hosts, 1, state);
      TimeChecks(checker, longHosts, 1, state);
      // With the index made, as BM_CheckUrl.
      std::fprintf(stderr, "index made %.0f ms after the warm-up\n", WaitForIndex(object, installation));
      for (int round = 0; round < 5; ++round) {
        ordinary[0].push_back(TimeChecks(checker, hosts, 2, state));
        host16k[0].push_back(TimeChecks(checker, longHosts, 20, state));
        labels16k.push_back(TimeChecks(checker, manyLabels, 20, state));
        url1m[0].push_back(TimeChecks(checker, longUrls, 20, state));
      }
      for (int round = 0; round < 5; ++round) {
        ordinary[1].push_back(TimeCallerMadeChecks(checker, hostTexts, hosts, state));
        host16k[1].push_back(TimeCallerMadeChecks(checker, longHostTexts, longHosts, state));
        url1m[1].push_back(TimeCallerMadeChecks(checker, longUrlTexts, longUrls, state));
      }
      for (int round = 0; round < 5; ++round) {
        ordinary[2].push_back(TimeChecks(checker, hosts, 1, state));
        host16k[2].push_back(TimeChecks(checker, longHosts, 1, state));
        TimeChecks(checker, manyLabels, 1, state);
        url1m[2].push_back(TimeChecks(checker, longUrls, 1, state));
      }
    });
    worker.join();
  }
  const double hostRatio = Median(host16k[0]) / Median(ordinary[0]);
  const double urlRatio = Median(url1m[0]) / Median(ordinary[0]);
  std::fprintf(stderr,
               "first check %.2f us; 16 KB host %.2f us (%.2fx); 1 MB URL %.2f us (%.2fx); 16 KB host of "
               "one-character labels %.2f us (%.2fx, not a target)\n",
               Median(ordinary[0]), Median(host16k[0]), hostRatio, Median(url1m[0]), urlRatio, Median(labels16k),
               Median(labels16k) / Median(ordinary[0]));
  constexpr const char* kOthers[kRegimes] = {"", "URLs just written by the caller", "strings untouched since made"};
  for (int regime = 1; regime < kRegimes; ++regime) {
    std::fprintf(stderr,
                 "%s (not a target): first check %.2f us; 16 KB host %.2f us (%.2fx); 1 MB URL %.2f us (%.2fx)\n",
                 kOthers[regime], Median(ordinary[regime]), Median(host16k[regime]),
                 Median(host16k[regime]) / Median(ordinary[regime]), Median(url1m[regime]),
                 Median(url1m[regime]) / Median(ordinary[regime]));
  }
  state.counters["host_16k_over_first"] = hostRatio;
  state.counters["url_1m_over_first"] = urlRatio;
  std::string missed;
  if (hostRatio > kMaxLongInputRatio) missed += "16 KB host " + std::to_string(hostRatio) + "x; ";
  if (urlRatio > kMaxLongInputRatio) missed += "1 MB URL " + std::to_string(urlRatio) + "x; ";
  if (!missed.empty()) Miss(state, "missed: " + missed);
}
BENCHMARK(BM_LongInputs)->Iterations(1)->Unit(benchmark::kMillisecond);

// PutLogUrls of 100 records of 3 categories each against the same rows
// inserted by raw prepared statements in one transaction, both while eight
// threads make first checks on a Filter object of the same file.
void BM_PutLogUrlsWhileChecking(benchmark::State& state) {
  Installation& installation = TheInstallation();
  ILogs2* logs = nullptr;
  if (CLogs::CreateInstance(&logs) != S_OK) {
    Miss(state, "the Logs object cannot be created");
    return;
  }
  FilterObject object;
  object.engine().m_caches->SetAnswersKept(false);
  const std::vector<std::u16string> urls = KnownUrls(u"");
  std::atomic<bool> stop{false};
  std::vector<std::thread> checkers;
  for (int t = 0; t < kThreads; ++t) {
    checkers.emplace_back([&] {
      Checker checker(object.filter);
      _CHECK_PARAMS record{};
      while (!stop) {
        for (size_t i = 0; i < urls.size() && !stop; ++i) checker.Check(urls[i], record);
      }
    });
  }
  constexpr int kBatch = 100, kCategories = 3;
  std::vector<BSTR> texts;
  const auto text = [&](const std::u16string& s) {
    texts.push_back(SysAllocStringLen(s.data(), static_cast<UINT>(s.size())));
    return texts.back();
  };
  std::vector<LOG_URL> batch(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    batch[static_cast<size_t>(i)] = LOG_URL{text(u"alice"), text(Installation::Name(u"new", i, u".example.org")),
                                            text(u"/index.html"), text(u"q=search"), text(u"browser.exe"), 1, 2048,
                                            43831.5 + i / 86400.0, 0, kCategories, HTTPS, {}};
    for (int j = 0; j < kCategories; ++j) batch[static_cast<size_t>(i)].m_categories[j] = j + 1;
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(installation.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* insertUrl = nullptr;
  sqlite3_stmt* insertCategory = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO USysTable12 (Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,"
                     "Field12) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &insertUrl, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO USysTable18 (Field2,Field3) VALUES (?,?)", -1, &insertCategory, nullptr);
  const auto step = [&](sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) Miss(state, "a raw insert failed");
    sqlite3_reset(stmt);
  };
  std::vector<double> writerUs, rawUs;
  for (auto _ : state) {
    for (int round = 0; round < 100; ++round) {
      const auto t0 = Clock::now();
      if (logs->PutLogUrls(kBatch, batch.data()) != S_OK) Miss(state, "PutLogUrls failed");
      const auto t1 = Clock::now();
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      for (const LOG_URL& r : batch) {
        int k = 1;
        for (BSTR t : {r.m_username, r.m_domain, r.m_page, r.m_params, r.m_process}) {
          sqlite3_bind_text16(insertUrl, k++, t, static_cast<int>(SysStringLen(t) * 2), SQLITE_STATIC);
        }
        for (int value : {static_cast<int>(static_cast<unsigned char>(r.m_allowAct)), r.m_traffic, 1577876400, 0,
                          static_cast<int>(r.m_search), static_cast<int>(r.m_scheme)}) {
          sqlite3_bind_int(insertUrl, k++, value);
        }
        step(insertUrl);
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        for (int j = 0; j < r.m_nCategories; ++j) {
          sqlite3_bind_int64(insertCategory, 1, id);
          sqlite3_bind_int(insertCategory, 2, r.m_categories[j]);
          step(insertCategory);
        }
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      writerUs.push_back(MicrosPer(t1 - t0, 1));
      rawUs.push_back(MicrosPer(Clock::now() - t1, 1));
    }
  }
  stop = true;
  for (std::thread& checker : checkers) checker.join();
  sqlite3_finalize(insertUrl);
  sqlite3_finalize(insertCategory);
  sqlite3_close(db);
  for (BSTR t : texts) SysFreeString(t);
  logs->Release();
  const double ratio = Median(writerUs) / Median(rawUs);
  std::fprintf(stderr, "while 8 threads check: PutLogUrls %.0f us, raw inserts %.0f us (%.2fx)\n", Median(writerUs),
               Median(rawUs), ratio);
  state.counters["writer_over_raw"] = ratio;
  if (ratio > kMaxLogWriterRatio) Miss(state, "PutLogUrls costs " + std::to_string(ratio) + "x the raw inserts");
}
BENCHMARK(BM_PutLogUrlsWhileChecking)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- --domains / --requests -------------------------------------------

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string WithoutScheme(const std::string& url) {
  const size_t scheme = url.find("://");
  return scheme == std::string::npos ? url : url.substr(scheme + 3);
}

// Pins the calling thread to `cpu` (none when negative).
void PinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Fills a fresh black list from the file `domains`, answers unknown hosts
// from a loopback DNS peer, checks every request of the file `requests`
// in three passes on `threads` threads (pinned to `cpu` when not
// negative) and prints each pass. The first pass looks the unknown hosts
// up and caches them; the result is the best rate of the two passes that
// follow, which decide everything from known data.
// `beforePass`, when given, runs before each pass from the second on (the
// workload's peer, so that both are measured side by side).
double RunFiles(const std::string& domains, const std::string& requests, int threads, int cpu = -1,
                const std::function<void(int pass)>& beforePass = {}) {
  const bool privateNetwork = kalvex::test::EnterPrivateNetwork();
  std::unique_ptr<kalvex::test::DnsPeer> peer;
  if (privateNetwork) {
    peer = std::make_unique<kalvex::test::DnsPeer>(53, [](const kalvex::test::DnsQuery& q) {
      kalvex::test::DnsAction a;
      const BYTE* t = categorisation::kExpectedTestAddress;
      if (q.name == "test-category") {
        a.reply = kalvex::test::MakeDnsReply(q, {{1, kalvex::test::ARecord(t[0], t[1], t[2], t[3])}});
      } else if (q.type == 16) {
        a.reply = kalvex::test::MakeDnsReply(q, {{16, kalvex::test::TxtRecord("1")}});
      }
      return a;
    });
  } else {
    std::cerr << "no private network (root needed): unknown hosts stay unanswered\n";
  }
  Installation& installation = TheInstallationWithoutLists();
  {
    OLEDBCryptoRecordTable<CListUrlAccessor> table(installation.session(), &installation.crypto());
    installation.session().BeginTransaction();
    for (const std::string& domain : ReadLines(domains)) {
      table.SetAllStatus(DBSTATUS_S_IGNORE);
      CListUrlAccessor::SetUrl(table, platform::com::Utf8ToUtf16(WithoutScheme(domain)));
      const LONG black = -1;
      const double zero = 0.0;
      auto& crypto = installation.crypto();
      table.m_type.length = static_cast<DBLENGTH>(crypto.EncryptInt(&black, table.m_type.value, 45));
      table.m_start.length = static_cast<DBLENGTH>(crypto.EncryptDouble(&zero, table.m_start.value, 52));
      table.m_stop.length = static_cast<DBLENGTH>(crypto.EncryptDouble(&zero, table.m_stop.value, 52));
      table.m_idPolicy.value = 1;
      CListUrlAccessor::InsertRow(table);
    }
    installation.session().CommitTransaction();
  }
  std::vector<std::u16string> urls;
  for (const std::string& line : ReadLines(requests)) urls.push_back(platform::com::Utf8ToUtf16(WithoutScheme(line)));

  FilterObject object;
  double best = 0;
  const int passes = beforePass ? 5 : 3;
  for (int pass = 1; pass <= passes; ++pass) {
    if (pass > 1 && beforePass) beforePass(pass);
    std::atomic<long> allowed{0}, denied{0}, failed{0};
    std::atomic<size_t> next{0};
    const auto t0 = Clock::now();
    // When each tenth of the requests was reached (by whichever thread).
    std::array<std::atomic<Clock::time_point>, 11> tenths;
    for (auto& t : tenths) t = t0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        PinTo(cpu);
        Checker checker(object.filter);
        _CHECK_PARAMS record{};
        for (size_t i = next++; i < urls.size(); i = next++) {
          if ((i + 1) * 10 % urls.size() < 10) tenths[(i + 1) * 10 / urls.size()] = Clock::now();
          if (checker.Check(urls[i], record) != S_OK) {
            ++failed;
          } else if (record.bCheckSuccess == VARIANT_TRUE) {
            ++allowed;
          } else {
            ++denied;
          }
        }
      });
    }
    for (auto& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double rate = static_cast<double>(urls.size()) / seconds;
    if (pass > 1) best = std::max(best, rate);
    std::printf("pass %d: %.0f decisions/s, allowed %ld, denied %ld, failed %ld\n", pass, rate, allowed.load(),
                denied.load(), failed.load());
    // By tenths of the requests: the index of the file is made while the
    // pass runs, and the checks decide through it once it is current.
    std::printf("  by tenths (decisions/s):");
    for (size_t tenth = 0; tenth < 10; ++tenth) {
      const double part = std::chrono::duration<double>(tenths[tenth + 1].load() - tenths[tenth].load()).count();
      std::printf(" %.0f", part > 0 ? static_cast<double>(urls.size()) / 10 / part : 0.0);
    }
    std::printf("\n");
  }
  // What the index of the file holds and takes, once it is made.
  if (WaitForIndex(object, installation) >= 0) {
    filter::ChangeCount count;
    std::shared_ptr<const filter::DecisionIndex> held;
    std::uint64_t version = ~std::uint64_t{0};
    if (filter::ReadChangeCounter(installation.session(), count) &&
        object.engine().m_index->Current({Qub::GetDatabaseSettings().m_keyGeneration, count.all}, held, version)) {
      std::printf("index: %zu rows, %.1f MB\n", held->Rows(), static_cast<double>(held->Bytes()) / 1e6);
    }
  }
  std::printf("checkurl: %.0f decisions/s\n", best);
  return best;
}

// ---- --workload: the peer comparison ----------------------------------

constexpr int kWorkloadDomains = 100000;
constexpr int kWorkloadRequests = 200000;
constexpr double kMinPeerRatio = 3.0;

// A small deterministic generator (xorshift64).
struct Generator {
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  std::uint64_t Next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  std::string Label(size_t shortest, size_t longest) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string label;
    const size_t n = shortest + Below(longest - shortest + 1);
    for (size_t i = 0; i < n; ++i) label += kLetters[Below(i == 0 ? 26 : 36)];
    return label;
  }
  std::string Domain() {
    static const char* const kTlds[] = {"com", "net", "org", "ru", "de", "info", "io", "uk"};
    std::string domain = Label(4, 12);
    if (Below(4) == 0) domain.append(".").append(Label(3, 8));
    return domain.append(".").append(kTlds[Below(8)]);
  }
  std::string Path() {
    std::string path = "/" + Label(3, 10) + "/" + Label(3, 12) + ".html";
    if (Below(3) == 0) path += "?id=" + std::to_string(Next() % 1000000);
    return path;
  }
};

// Writes the workload into `dir`: "domains" (the black list, one domain a
// line) and "requests" (one URL a line, without a scheme): half under a
// listed domain (the domain itself, "www." or another label before it),
// half under domains nobody lists, nearly all distinct.
void WriteWorkload(const std::string& dir) {
  Generator random;
  std::vector<std::string> domains;
  std::unordered_set<std::string> listed;
  while (domains.size() < kWorkloadDomains) {
    std::string domain = random.Domain();
    if (listed.insert(domain).second) domains.push_back(std::move(domain));
  }
  std::ofstream list(dir + "/domains");
  for (const std::string& domain : domains) list << domain << "\n";
  std::ofstream requests(dir + "/requests");
  for (int i = 0; i < kWorkloadRequests; ++i) {
    std::string host;
    if (i % 2 == 0) {
      const std::string& domain = domains[random.Below(domains.size())];
      const size_t form = random.Below(3);
      host = form == 0 ? domain : (form == 1 ? std::string("www.") : random.Label(2, 8).append(".")).append(domain);
    } else {
      do {
        host = random.Domain();
      } while (listed.count(host) != 0 || listed.count(host.substr(host.find('.') + 1)) != 0);
      if (random.Below(2) == 0) host.insert(0, "www.");
    }
    requests << host << random.Path() << "\n";
  }
}

// squidGuard on the same list and requests: its database built from the
// list, its configuration and its redirector lines ("URL ip/- - GET") in
// `dir`/peer. False when it cannot run.
bool PreparePeer(const std::string& dir, std::string& peer) {
  peer = std::getenv("KALVEX_SQUIDGUARD") != nullptr ? std::getenv("KALVEX_SQUIDGUARD") : "/usr/bin/squidGuard";
  if (access(peer.c_str(), X_OK) != 0) return false;
  std::system(("mkdir -p '" + dir + "/peer/db/black' '" + dir + "/peer/log' && cp '" + dir + "/domains' '" + dir +
               "/peer/db/black/domains'")
                  .c_str());
  {
    std::ofstream conf(dir + "/peer/peer.conf");
    conf << "dbhome " << dir << "/peer/db\nlogdir " << dir << "/peer/log\n"
         << "dest black {\n  domainlist black/domains\n}\n"
         << "acl {\n  default {\n    pass !black all\n    redirect http://blocked.invalid/\n  }\n}\n";
    std::ofstream lines(dir + "/peer/requests");
    for (const std::string& url : ReadLines(dir + "/requests")) lines << "http://" << url << " 10.0.0.1/- - GET\n";
  }
  return std::system((peer + " -c '" + dir + "/peer/peer.conf' -C all >/dev/null 2>&1").c_str()) == 0;
}

// One run of the prepared peer over every request, pinned to `cpu`:
// requests per second of wall time (0 when it fails); `denied` is the
// number of answers that redirect.
double RunPeer(const std::string& dir, const std::string& peer, int cpu, long& denied) {
  const std::string command = "taskset -c " + std::to_string(cpu) + " " + peer + " -c '" + dir +
                              "/peer/peer.conf' < '" + dir + "/peer/requests' > '" + dir + "/peer/answers'";
  const auto t0 = Clock::now();
  if (std::system(command.c_str()) != 0) return 0;
  const double rate = kWorkloadRequests / std::chrono::duration<double>(Clock::now() - t0).count();
  denied = 0;
  std::ifstream answers(dir + "/peer/answers");
  for (std::string line; std::getline(answers, line);) denied += line.find("rewrite-url") != std::string::npos;
  return rate;
}

// Our passes against squidGuard on one core, in one run: one run of the
// peer before each of our passes from the second on, so that the two are
// measured side by side, within seconds of each other, on a machine whose
// speed drifts; the best of each side gives the ratio.
int RunWorkload() {
  char dir[] = "/tmp/kalvex-workload-XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
  const int cpu = sched_getcpu();
  WriteWorkload(dir);
  std::string peer;
  const bool peerReady = PreparePeer(dir, peer);
  std::printf("workload: %d listed domains, %d requests, one thread pinned to CPU %d\n", kWorkloadDomains,
              kWorkloadRequests, cpu);
  double peerBest = 0;
  long peerDenied = 0;
  const auto peerRun = [&](int pass) {
    if (!peerReady) return;
    long denied = 0;
    const double rate = RunPeer(dir, peer, cpu, denied);
    std::printf("squidGuard before pass %d: %.0f requests/s, denied %ld\n", pass, rate, denied);
    peerBest = std::max(peerBest, rate);
    peerDenied = denied;
  };
  const double ours = RunFiles(std::string(dir) + "/domains", std::string(dir) + "/requests", 1, cpu, peerRun);
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  if (peerBest == 0) {
    std::printf("squidGuard cannot run (install the Debian package squidguard): no ratio\n");
    return 1;
  }
  const double ratio = ours / peerBest;
  std::printf("squidGuard: %.0f requests/s, denied %ld\nratio: %.3fx squidGuard (target %.1fx): %s\n", peerBest,
              peerDenied, ratio, kMinPeerRatio, ratio >= kMinPeerRatio ? "met" : "MISSED");
  return ratio >= kMinPeerRatio ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // SQLite configured as the module configures it when it is loaded.
  platform::oledb::ConfigureEngine();
  std::string domains;
  std::string requests;
  int threads = 1;
  bool workload = false;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--domains" && i + 1 < argc) {
      domains = argv[++i];
    } else if (arg == "--requests" && i + 1 < argc) {
      requests = argv[++i];
    } else if (arg == "--workload") {
      workload = true;
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else {
      rest.push_back(argv[i]);
    }
  }
  try {
    if (workload) return RunWorkload();
    if (!domains.empty() || !requests.empty()) {
      if (domains.empty() || requests.empty()) {
        std::fprintf(stderr, "usage: %s --domains FILE --requests FILE [--threads N]\n", argv[0]);
        return 2;
      }
      RunFiles(domains, requests, threads);
      return 0;
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return g_missed ? 1 : 0;
}
