// A Logs object whose key material cannot key the cipher.
#include <gtest/gtest.h>

#include "tests/logs/logs_module.h"

namespace {

TEST(LogsBadKey, CreationFailsWithoutAnEntry) {
  std::string damaged = kalvex::test::kSettingsText;
  damaged[3] = damaged[3] == 'A' ? 'B' : 'A';
  kalvex::test::LogsModule& module = kalvex::test::SharedLogsModule(damaged.c_str());
  ILogs2* logs = reinterpret_cast<ILogs2*>(0x1);
  EXPECT_EQ(E_FAIL, module.Create(&logs));
  EXPECT_EQ(nullptr, logs);
  EXPECT_TRUE(module.Entries().empty());
}

}  // namespace
