// A Manager object made in the test program itself (the manager library is
// linked in), for the tests that set the local clock or the process-wide
// database settings, which the loaded module keeps copies of its own of.
// The setting (registry, database, key material) is the shared one of
// tests/fixtures/manager.h.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "manager/manager.h"
#include "platform/com/date.h"
#include "tests/fixtures/manager.h"

namespace kalvex::test {

class InProcessManager : public ::testing::Test {
 public:  // table cases reach the helpers through a reference
  void SetUp() override {
    ASSERT_EQ(S_OK, CComObject<Qub::Manager::CManager>::CreateInstance(&m_object));
    m_object->AddRef();
  }
  void TearDown() override {
    if (m_object != nullptr) m_object->Release();
    platform::com::testing::SetLocalTimeOverride(nullptr);
  }

  HRESULT Authorize(const char16_t* module, const char16_t* usid = u"S-1-5-21-1-2-3-1000") {
    BSTR sid = usid != nullptr ? SysAllocString(usid) : nullptr;
    BSTR id = SysAllocString(module);
    const HRESULT hr = m_object->Authorize(sid, id, &m_accepted);
    SysFreeString(sid);
    SysFreeString(id);
    return hr;
  }

  Qub::Manager::CManager& Object() { return *m_object; }
  IManager2* Manager() { return static_cast<IManager2*>(m_object); }

  // The local clock of the object: `day` of December 2026 (27 is a
  // Sunday) at the given time.
  static void SetClock(WORD day, WORD hour, WORD minute, WORD second = 0) {
    SYSTEMTIME time{};
    time.wYear = 2026;
    time.wMonth = 12;
    time.wDay = day;
    time.wDayOfWeek = static_cast<WORD>((day - 27 + 7) % 7);
    time.wHour = hour;
    time.wMinute = minute;
    time.wSecond = second;
    platform::com::testing::SetLocalTimeOverride(&time);
  }

  // The entries after `from`, each split into source, type, category,
  // event id, SID and text.
  std::vector<std::vector<std::string>> EntryFields(size_t from) const {
    std::ifstream in(m_setup.EventLogPath(), std::ios::binary);
    std::vector<std::vector<std::string>> entries;
    size_t index = 0;
    for (std::string line; std::getline(in, line); ++index) {
      if (index < from) continue;
      std::vector<std::string> fields;
      size_t start = 0;
      for (int field = 0; field < 5; ++field) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        start = tab == std::string::npos ? line.size() : tab + 1;
      }
      fields.push_back(line.substr(start));
      entries.push_back(fields);
    }
    return entries;
  }

  ManagerSetup& m_setup = ManagerSetup::Get();
  CComObject<Qub::Manager::CManager>* m_object = nullptr;
  VARIANT_BOOL m_accepted = VARIANT_FALSE;
};

}  // namespace kalvex::test
