// Costs of the URL check, each against a baseline measured in the same run,
// on a database of 100 000 list entries (1 000 of them patterns) and
// 100 000 cache entries, with checks rotating over 1 000 known hosts:
//   - the first check of a known bare host (a list hit and a cache hit,
//     nothing kept from before) against the bare decision statement, bound
//     with cipher texts made beforehand and stepped on the same file;
//   - a repeated check of it against the same statement;
//   - a URL with a path (matched on the whole list) against a bare host;
//   - eight threads on one object against one thread.
// A target that is missed ends the program with a non-zero status.
//
// With --domains F --requests F [--threads N] the program instead fills a
// fresh black list from F (one domain a line) through the project's
// writers, answers the hosts nobody knows from a loopback DNS category
// server (a private network namespace, root), checks every URL of the
// requests file (a leading "scheme://" cut) twice and prints the decisions
// per second of both passes, the allowed and denied counts and, last,
// "checkurl: N decisions/s".
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "categorisation/endpoints.h"
#include "filter/check_allow_sql.h"
#include "filter/check_caches.h"
#include "filter/filter.h"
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

constexpr double kMaxFirstCheckRatio = 1.5;
constexpr double kMaxRepeatedCheckRatio = 0.25;
constexpr double kMaxPathRatio = 2.0;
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

struct Checker {
  explicit Checker(IFilter2* filter) : m_filter(filter), m_sid(kUser) {}
  HRESULT Check(const std::u16string& url, _CHECK_PARAMS& record) {
    record = _CHECK_PARAMS{};
    record.maxCategories = 8;
    record.categories = m_categories;
    CComBSTR text(url.c_str());
    return m_filter->CheckURL(m_sid, text, &record);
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

// Microseconds per check of `urls`, rotating, `rounds` times over.
double TimeChecks(Checker& checker, const std::vector<std::u16string>& urls, int rounds, benchmark::State& state) {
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

void BM_CheckUrl(benchmark::State& state) {
  Installation& installation = TheInstallation();
  FilterObject object;
  Checker checker(object.filter);
  BareDecision bare(installation);
  const std::vector<std::u16string> hosts = KnownUrls(u"");
  const std::vector<std::u16string> paths = KnownUrls(u"/some/path?q=1");
  std::vector<double> bareUs, firstUs, repeatedUs, pathUs, firstRatio, repeatedRatio, pathRatio;
  for (auto _ : state) {
    // Warm: every statement prepared, every context keyed, every text made.
    object.engine().m_caches->SetAnswersKept(false);
    TimeChecks(checker, hosts, 1, state);
    TimeChecks(checker, paths, 1, state);
    // Rounds of each measure in turn, so that a change of the machine's
    // load falls on all of them alike.
    for (int round = 0; round < 7; ++round) {
      const auto t0 = Clock::now();
      for (int i = 0; i < kKnownHosts; ++i) benchmark::DoNotOptimize(bare.Run(i));
      bareUs.push_back(MicrosPer(Clock::now() - t0, kKnownHosts));
      object.engine().m_caches->SetAnswersKept(false);
      firstUs.push_back(TimeChecks(checker, hosts, 1, state));
      pathUs.push_back(TimeChecks(checker, paths, 1, state));
      object.engine().m_caches->SetAnswersKept(true);
      TimeChecks(checker, hosts, 1, state);
      repeatedUs.push_back(TimeChecks(checker, hosts, 1, state));
      firstRatio.push_back(firstUs.back() / bareUs.back());
      repeatedRatio.push_back(repeatedUs.back() / bareUs.back());
      pathRatio.push_back(pathUs.back() / firstUs.back());
    }
  }
  state.counters["bare_decision_us"] = Median(bareUs);
  state.counters["first_check_us"] = Median(firstUs);
  state.counters["repeated_check_us"] = Median(repeatedUs);
  state.counters["path_check_us"] = Median(pathUs);
  state.counters["first_over_bare"] = Median(firstRatio);
  state.counters["repeated_over_bare"] = Median(repeatedRatio);
  state.counters["path_over_host"] = Median(pathRatio);
  std::fprintf(stderr, "bare %.1f us, first %.1f us, repeated %.1f us, path %.1f us\n", Median(bareUs),
               Median(firstUs), Median(repeatedUs), Median(pathUs));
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
  TheInstallation();
  FilterObject object;
  object.engine().m_caches->SetAnswersKept(false);
  const std::vector<std::u16string> urls = KnownUrls(u"");
  constexpr int kRounds = 3;
  double speedUp = 0;
  double idleSpeedUp = 0;  // of the spinning threads beside the best attempt
  double checkCpuShare = 0;
  double spinCpuShare = 0;
  bool measurable = false;
  for (auto _ : state) {
    Checker single(object.filter);
    TimeChecks(single, urls, 1, state);
    // Warm: every thread's connection opened and its statements prepared.
    std::atomic<int> failures{0};
    auto checks = [&] {
      Checker checker(object.filter);
      _CHECK_PARAMS record{};
      for (int r = 0; r < kRounds; ++r) {
        for (const auto& url : urls) failures += checker.Check(url, record) != S_OK;
      }
    };
    RunParallel(kThreads, checks);
    // The best of three: a loaded machine can only lower the figure. Each
    // attempt is paired with eight threads of pure CPU work against one,
    // which tells how many cores the machine gave at that moment; an
    // attempt counts only when they ran at least 6x one.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto t0 = Clock::now();
      const double c0 = ThreadCpuSeconds();
      TimeChecks(single, urls, kRounds, state);
      const double oneCpu = ThreadCpuSeconds() - c0;
      const double oneThread = std::chrono::duration<double>(Clock::now() - t0).count();
      const ParallelRun all = RunParallel(kThreads, checks);
      const ParallelRun spinOne = RunParallel(1, Spin);
      const ParallelRun spinAll = RunParallel(kThreads, Spin);
      const double idle = kThreads * spinOne.wall / spinAll.wall;
      const double gain = kThreads * oneThread / all.wall;
      const double checks = static_cast<double>(kRounds) * static_cast<double>(urls.size());
      std::fprintf(stderr,
                   "8 threads: %.2fx one (CPU %.0f%% of 8 cores, %.1f us CPU a check against %.1f us alone); "
                   "spinning threads %.2fx one (CPU %.0f%%)\n",
                   gain, 100 * all.cpu / (kThreads * all.wall), 1e6 * all.cpu / (kThreads * checks),
                   1e6 * oneCpu / checks, idle, 100 * spinAll.cpu / (kThreads * spinAll.wall));
      if (failures != 0) Miss(state, "a check failed");
      if (idle >= kMinThreadSpeedUp) measurable = true;
      if (gain > speedUp) {
        speedUp = gain;
        idleSpeedUp = idle;
        checkCpuShare = all.cpu / (kThreads * all.wall);
        spinCpuShare = spinAll.cpu / (kThreads * spinAll.wall);
      }
    }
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
  state.counters["speed_up"] = speedUp;
  state.counters["spin_speed_up"] = idleSpeedUp;
  state.counters["check_cpu_share"] = checkCpuShare;
  state.counters["spin_cpu_share"] = spinCpuShare;
  if (speedUp >= kMinThreadSpeedUp) return;
  if (!measurable) {
    state.SkipWithError(("fewer than 8 idle cores (8 spinning threads did at best " + std::to_string(idleSpeedUp) +
                         "x one): not measured")
                            .c_str());
    return;
  }
  Miss(state, "8 threads do " + std::to_string(speedUp) + "x the work of one");
}
BENCHMARK(BM_CheckUrlThreads)->Iterations(1)->Unit(benchmark::kMillisecond);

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

int RunFiles(const std::string& domains, const std::string& requests, int threads) {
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
  double rate = 0;
  for (int pass = 1; pass <= 2; ++pass) {
    std::atomic<long> allowed{0}, denied{0}, failed{0};
    std::atomic<size_t> next{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        Checker checker(object.filter);
        _CHECK_PARAMS record{};
        for (size_t i = next++; i < urls.size(); i = next++) {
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
    rate = static_cast<double>(urls.size()) / seconds;
    std::printf("pass %d: %.0f decisions/s, allowed %ld, denied %ld, failed %ld\n", pass, rate, allowed.load(),
                denied.load(), failed.load());
  }
  std::printf("checkurl: %.0f decisions/s\n", rate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // SQLite configured as the module configures it when it is loaded.
  platform::oledb::ConfigureEngine();
  std::string domains;
  std::string requests;
  int threads = 1;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--domains" && i + 1 < argc) {
      domains = argv[++i];
    } else if (arg == "--requests" && i + 1 < argc) {
      requests = argv[++i];
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else {
      rest.push_back(argv[i]);
    }
  }
  try {
    if (!domains.empty() || !requests.empty()) {
      if (domains.empty() || requests.empty()) {
        std::fprintf(stderr, "usage: %s --domains FILE --requests FILE [--threads N]\n", argv[0]);
        return 2;
      }
      return RunFiles(domains, requests, threads);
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
