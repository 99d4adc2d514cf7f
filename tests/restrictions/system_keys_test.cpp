// Creation of a SystemProperty object when the registry's key material does
// not re-key the column cipher. The module keeps the material it loaded for
// the life of the process, so this program has the one case.
#include "tests/restrictions/system_test_base.h"

namespace kalvex::test {
namespace {

class SystemKeys : public SystemTestBase {};

TEST_F(SystemKeys, KeyMaterialThatDoesNotRekeyFailsTheCreationWithoutAnEntry) {
  // Base64 of the right length that the administrator key does not decrypt.
  m_world.WriteSettings("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9w");
  SetSettings(1, 1);  // the flag is never read: the database is not opened
  CComPtr<ISystemProperty> object;
  EXPECT_EQ(E_FAIL, SystemWorld::Create(&object));
  EXPECT_EQ(nullptr, object.p);
  EXPECT_TRUE(m_world.Entries().empty());
}

}  // namespace
}  // namespace kalvex::test
