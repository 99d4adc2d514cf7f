// The setting of the entity tests of the Manager: an authorised object on
// a database whose entity tables are emptied before each test, with the
// debug-log switch on so that entries reach the event-log file, and
// writers and readers of rows through SQLite with the module's cipher.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/unicode.h"
#include "tests/fixtures/manager.h"

namespace kalvex::test {

class EntityTest : public ManagerTest {
 protected:
  void SetUp() override {
    for (const char* table : {"USysTable2", "USysTable3", "USysTable4", "USysTable5", "USysTable6", "USysTable7",
                              "USysTable8", "USysTable9", "USysTable10", "USysTable14", "USysTable15", "USysTable16",
                              "USysTable17", "USysTable19", "USysTable20", "USysTable21", "USysTable22",
                              "USysTable23", "USysTable24", "USysTable28", "USysTable30", "USysTable31",
                              "USysTable32", "USysTable33", "USysTable34", "USysTable35"}) {
      Exec(std::string("DELETE FROM ") + table);
    }
    Exec("INSERT INTO USysTable14(Field1,Field2,Field3,Field4) VALUES(1,'127.0.0.1',8080,1)");
    m_setup.ResetSettingsRow(true);
    ManagerTest::SetUp();
    m_entries = m_setup.Entries().size();
  }

  void Exec(const std::string& sql) { m_setup.Exec(sql); }
  std::string Query(const std::string& sql) { return m_setup.Query(sql); }
  LONG Number(const std::string& sql) { return std::stoi(Query(sql)); }
  LONG Count(const std::string& from) { return Number("SELECT COUNT(*) FROM " + from); }

  std::string EncInt(LONG v) { return m_setup.EncInt(v); }
  std::string EncText(const std::u16string& t) { return m_setup.EncText(t); }
  // The plain text of a cipher text.
  std::u16string DecText(const std::string& cipher) {
    CStringW plain;
    m_setup.Crypto().DecryptStr(plain, cipher.c_str());
    return plain;
  }
  LONG DecInt(const std::string& cipher) { return m_setup.Dec<LONG>(cipher); }

  // The entries written since SetUp.
  std::vector<std::string> NewEntries() const { return m_setup.EntriesSince(m_entries); }

  static GUID Guid(int n) {
    GUID g = GUID_NULL;
    const std::string text = "{00000000-0000-0000-0000-" + std::string(12 - std::to_string(n).size(), '0') +
                             std::to_string(n) + "}";
    CLSIDFromString(platform::com::Utf8ToUtf16(text).c_str(), &g);
    return g;
  }
  static std::u16string GuidString(const GUID& g) { return platform::com::GuidText(g); }

  // A text under `id` in `locality`.
  void AddString(LONG id, LONG locality, const std::u16string& text) {
    Exec("INSERT INTO USysTable32(Field2,Field3,Field4) VALUES(" + std::to_string(id) + ",'" + EncInt(locality) +
         "','" + EncText(text) + "')");
  }
  // The text of `id` in `locality`, "<none>" when there is none.
  std::u16string StringOf(LONG id, LONG locality = 1) {
    const std::string cipher = Query("SELECT Field4 FROM USysTable32 WHERE Field2=" + std::to_string(id) +
                                     " AND Field3='" + EncInt(locality) + "'");
    return cipher.empty() ? u"<none>" : DecText(cipher);
  }

  // A policy row with every column set; returns its id.
  LONG AddPolicy(const GUID& guid, LONG standard = 1, LONG nameId = 0, LONG descriptionId = 0) {
    const std::string zero = EncInt(0);
    const std::string one = EncInt(1);
    Exec("INSERT INTO USysTable4(Field2,Field3,Field4,Field5,Field6,Field7,Field8,Field9,Field10,Field11,Field12,"
         "Field13,Field14,Field15,Field16,Field17,Field18,Field19,Field20,Field21) VALUES(1,2," +
         std::to_string(nameId) + "," + std::to_string(descriptionId) + ",'" + zero + "','" + one + "','" +
         EncInt(standard) + "',3,'" + one + "','" + one + "','" + one + "','" + one + "','" + one + "','','','" +
         zero + "','" + EncText(GuidString(guid)) + "','" + EncText(GuidString(GUID_NULL)) + "','" +
         m_setup.EncShort(0) + "','" + m_setup.EncDouble(0) + "')");
    return Number("SELECT MAX(Field1) FROM USysTable4");
  }
  void SetDefaultPolicy(LONG id) {
    Exec("DELETE FROM USysTable9");
    Exec("INSERT INTO USysTable9(Field1) VALUES(" + std::to_string(id) + ")");
  }
  LONG AddGroup(LONG policy, const std::u16string& name) {
    Exec("INSERT INTO USysTable3(Field2,Field3) VALUES(" + std::to_string(policy) + ",'" + EncText(name) + "')");
    return Number("SELECT MAX(Field1) FROM USysTable3");
  }
  LONG AddUser(const std::u16string& sid, LONG group, const std::u16string& name = u"user") {
    Exec("INSERT INTO USysTable10(Field2,Field3,Field4) VALUES('" + EncText(sid) + "'," + std::to_string(group) +
         ",'" + EncText(name) + "')");
    return Number("SELECT MAX(Field1) FROM USysTable10");
  }

  // Re-reads the settings (locality among them) into the object.
  void Reauthorize() { ASSERT_EQ(S_OK, Authorize(kGuiModuleId)); }

  template <class I>
  CComPtr<I> As() {
    CComPtr<I> p;
    EXPECT_EQ(S_OK, m_manager->QueryInterface(&p));
    return p;
  }

  size_t m_entries = 0;
};

}  // namespace kalvex::test
