// A policy document carried between two installations: each database made
// by the installer's Init and InitGroup, the document exported from the
// first and imported into the second, then exported there again.
#include <gtest/gtest.h>

#include <string>

#include "platform/com/guid.h"
#include "tests/provisioning/provisioning_world.h"

namespace kalvex::test {
namespace {

constexpr char16_t kPassword[] = u"Пароль установки 1";
constexpr char16_t kServer[] = u"tarn.example.invalid";
constexpr GUID kCarried = MakeGuid("C0C0C0C0-1111-2222-3333-444444444444");

// Each test calls Install once per installation it needs. Policies pass between installations only
// as the UTF-8 strings that Export returns and Import takes.
class PolicyRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { m_world.RegisterModule(KALVEX_MODULE_PATH); }

  // Makes a new database the current one and installs it.
  void Install() {
    // Comes before the object is created, so that Init and then InitGroup work on the new database
    // and not on the one an earlier Install left.
    m_world.NewDatabase();
    CComPtr<IAuthorize> authorize;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_INPROC_SERVER, &authorize));
    CComPtr<IDBInit> installer;
    ASSERT_EQ(S_OK, authorize->QueryInterface(&installer));
    ASSERT_EQ(S_OK, CallInit(installer, kInstallerId, 1, kPassword, kServer, 8080, VARIANT_FALSE));
    ASSERT_EQ(S_OK, installer->InitGroup());
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // The BSTR belongs to the caller, so it is freed once its text has been copied into the UTF-8
  // string.
  static std::string Export(ISettings* settings, const GUID& guid) {
    BSTR xml = nullptr;
    EXPECT_EQ(S_OK, settings->ExportPolicyToString(guid, &xml));
    const std::string text = platform::com::Utf16ToUtf8(xml);
    SysFreeString(xml);
    return text;
  }

  // Returns the HRESULT unchecked, so each caller has to assert it. The CComBSTR frees its UTF-16
  // copy on return.
  static HRESULT Import(ISettings* settings, const std::string& text, VARIANT_BOOL update) {
    CComBSTR xml(platform::com::Utf8ToUtf16(text).c_str());
    return settings->ImportPolicyFromString(xml, update);
  }

  ProvisioningWorld& m_world = ProvisioningWorld::Get();
};

TEST_F(PolicyRoundTrip, AnotherInstallationReadsTheSameDocument) {
  Install();
  CComPtr<ISettings> source = NewAdministrator<ISettings>();
  // The id must stay equal to kCarried, which the exports below look up. The escaped ampersands
  // test escaping both ways: "a=1&amp;b=2" is read as "a=1&b=2" and has to be escaped again on
  // export.
  ASSERT_TRUE(source);
  // The built-in policy, and one of the administrator's, with content of
  // every kind the installation's catalogues name.
  ASSERT_EQ(S_OK, Import(source,
                         "<policy id='{C0C0C0C0-1111-2222-3333-444444444444}' name_ru='Дети' "
                         "description_ru='После школы' known='2' unknown='3' dynamic='2' stealth='true' "
                         "blocktext='Закрыто &amp; всё' blocknet='true'>"
                         "<standby mode='standby' time='21:15:30'/>"
                         "<extentions><extention name='AVI'/></extentions>"
                         "<worktimes><time day='0' from='28800' to='72000'/><time day='6' from='0' to='3600'/>"
                         "</worktimes>"
                         "<lists><blackurls><url>bad.example/x?a=1&amp;b=2</url></blackurls>"
                         "<whiteurls><url>good.example</url></whiteurls></lists>"
                         "<processes><process access='allblock'>game.exe</process></processes>"
                         "<devices><device access='onlyoneblock'>USB</device></devices>"
                         "<trafficlimit><limit type='1' valuein='10' valueout='20'/></trafficlimit>"
                         "<timelimit><limit type='2' value='120'/></timelimit></policy>",
                         VARIANT_FALSE));
  const std::string builtIn = Export(source, kBuiltInGuid);
  const std::string carried = Export(source, kCarried);
  // Guards the final comparison: if the first export had dropped these sections, two equally
  // incomplete documents would still match. The search uses double quotes because the export
  // writes them, although the input has single ones.
  ASSERT_NE(std::string::npos, carried.find("<extentions><extention name=\"AVI\"/></extentions>")) << carried;
  ASSERT_NE(std::string::npos, carried.find("<timelimit>")) << carried;
  // Drops the first installation's object before Install replaces the current database; only the
  // two strings go on.
  source.Release();

  Install();
  CComPtr<ISettings> target = NewAdministrator<ISettings>();
  ASSERT_TRUE(target);
  // The built-in policy already exists after Install, as its export above without an import shows,
  // so it is imported as an update. The carried one is new here and goes in with VARIANT_FALSE.
  ASSERT_EQ(S_OK, Import(target, builtIn, VARIANT_TRUE));
  ASSERT_EQ(S_OK, Import(target, carried, VARIANT_FALSE));
  // Compares whole strings, so a change in element order, quoting or escaping fails the test as
  // much as a lost value does.
  EXPECT_EQ(builtIn, Export(target, kBuiltInGuid));
  EXPECT_EQ(carried, Export(target, kCarried));
}

}  // namespace
}  // namespace kalvex::test
