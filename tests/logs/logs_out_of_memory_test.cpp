// Memory exhaustion inside the methods of a Logs object: this program
// replaces the global operator new, which the loaded module uses too, with
// one that can fail the n-th allocation of the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "tests/logs/logs_module.h"

namespace {

// Allocations of this thread until the one that fails; 0: none fails.
thread_local long t_failIn = 0;

// Counts down only while t_failIn is positive. Set to 3, it lets two allocations through and
// throws on the third; the counter then rests at 0, so every later allocation of the thread
// succeeds again until the counter is set anew.
void* Allocate(std::size_t size) {
  if (t_failIn > 0 && --t_failIn == 0) throw std::bad_alloc();
  // malloc(0) may return null, which would be taken for exhaustion, so a request for 0 bytes asks
  // for 1.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// Shares the countdown with the throwing forms. The exception has to be turned into null here,
// since one that left a noexcept function would end the process.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Memory handed out above comes from malloc, so each replaced form of delete has to give it back
// with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using kalvex::test::SharedLogsModule;

BSTR Text(const char16_t* text) { return SysAllocString(text); }

TEST(LogsOutOfMemory, AFailedAllocationIsOutOfMemoryWithOneEntry) {
  kalvex::test::LogsModule& module = SharedLogsModule();
  ILogs2* logs = nullptr;
  ASSERT_EQ(S_OK, module.Create(&logs));
  IFilter* filter = nullptr;
  ASSERT_EQ(S_OK, logs->QueryInterface(uuidof<IFilter>(), reinterpret_cast<void**>(&filter)));

  LOG_URL url{Text(u"alice"), Text(u"oom.example"), Text(u"/"), Text(u""), Text(u"browser.exe"), 1, 10, 43831.5, 0,
              2, HTTP, {7, 8}};
  _LOG_TERM term{Text(u"alice"), Text(u"oom"), Text(u"/search"), 1, 2, 3, 43831.5};
  BSTR domain = Text(u"blocked.example");
  LOG_URL read[2] = {};
  int n = 2;
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    const char* table;  // what the failed call must leave empty
  };
  // The strings, structures and std::function objects are all built before the countdown is armed,
  // so their own allocations cannot use it up.
  const Case cases[] = {
      {"get_SizeLogUrls", [&] { return logs->get_SizeLogUrls(&n); }, nullptr},
      {"GetLogUrls", [&] { return logs->GetLogUrls(&n, read); }, nullptr},
      {"PutLogUrls", [&] { return logs->PutLogUrls(1, &url); }, "USysTable12"},
      {"PutLogTerms", [&] { return logs->PutLogTerms(1, &term); }, "USysTable13"},
      {"ClearLogUrlsBefore", [&] { return logs->ClearLogUrlsBefore(43832.0, VARIANT_TRUE); }, nullptr},
      {"EnableURL", [&] { return filter->EnableURL(domain, nullptr, VARIANT_FALSE); }, "USysTable24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries pile up from case to case, so each case compares with the count just before its
    // call.
    const std::size_t entries = module.Entries().size();
    // GetLogUrls gets n along with an array of two, so a value left there by the case before must
    // not be passed on.
    n = 2;
    t_failIn = 1;  // the call's first allocation
    const HRESULT hr = c.call();
    // The counter is 0 only if the failure took place; a call that allocated nothing would leave
    // it at 1. It is read and then cleared before the expectations, which may allocate themselves.
    const bool failed = t_failIn == 0;
    t_failIn = 0;
    EXPECT_TRUE(failed) << "the call allocates";
    EXPECT_EQ(E_OUTOFMEMORY, hr);
    EXPECT_EQ(entries + 1, module.Entries().size());
    if (c.table != nullptr) {
      EXPECT_EQ(0, module.Count(c.table)) << "nothing of the failed call stays";
    }
  }
  // The same calls get through when memory is there.
  EXPECT_EQ(S_OK, logs->PutLogUrls(1, &url));
  // One row, not two: the failed PutLogUrls in the loop added none.
  EXPECT_EQ(1, module.Count("USysTable12"));
  EXPECT_EQ(S_OK, filter->EnableURL(domain, nullptr, VARIANT_FALSE));
  EXPECT_EQ(1, module.Count("USysTable24"));

  SysFreeString(domain);
  for (BSTR t : {url.m_username, url.m_domain, url.m_page, url.m_params, url.m_process, term.m_username, term.m_term,
                 term.m_page}) {
    SysFreeString(t);
  }
  filter->Release();
  logs->Release();
}

}  // namespace
