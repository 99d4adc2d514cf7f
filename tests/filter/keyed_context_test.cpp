// The keyed contexts of the calls: keyed from the registry's key material,
// re-keyed when a load of the settings moves the key generation on, and
// never kept when the keying failed.
#include "filter/keyed_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/database_settings.h"
#include "tests/filter/installed_settings.h"
#include "tests/fixtures/temp_dir.h"

using namespace kalvex::test;

namespace {

std::string EncryptOne(CColumnCrypto& crypto) {
  const LONG one = 1;
  char text[45] = {};
  crypto.EncryptInt(&one, text, sizeof text);
  return text;
}

// The "Settings" text that the administrator keys decrypt to `password`.
std::string SettingsFor(const std::u16string& password) {
  CColumnCrypto admin;
  EXPECT_EQ(1, admin.DeriveKeys(kAdminKey, sizeof kAdminKey));
  CStringW text;
  admin.EncryptStr(password, text);
  return platform::com::Utf16ToUtf8(std::u16string_view(text));
}

void WriteSettingsText(const std::string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Ostrel\\NorvaneHome2", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  RegSetValueExW(key, u"Settings", 0, REG_BINARY, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>(text.size() + 1));
  RegCloseKey(key);
}

TEST(KeyedContextPool, FollowsTheKeyGeneration) {
  TempDir dir;
  ScopedEnv registry("KALVEX_REGISTRY", dir.File("registry.db"));
  WriteInstalledSettings(dir.File("kalvex.db"), u"");
  ASSERT_EQ(1, Qub::LoadDatabaseSettings());
  CColumnCrypto installed;
  ASSERT_TRUE(KeyAsInstalled(installed));

  filter::KeyedContextPool pool;
  {
    filter::PooledContext context(pool);
    EXPECT_EQ(EncryptOne(installed), EncryptOne(context->crypto));
    EXPECT_EQ(Qub::DatabaseSettingsGeneration(), context->generation);
  }

  // New key material, as database initialisation writes it and reloads.
  const std::string other = SettingsFor(u"another password");
  WriteSettingsText(other);
  const std::uint64_t before = Qub::DatabaseSettingsGeneration();
  ASSERT_EQ(1, Qub::LoadDatabaseSettings());
  EXPECT_EQ(before + 1, Qub::DatabaseSettingsGeneration());
  CColumnCrypto expected;
  ASSERT_EQ(1, expected.SetPassword(other.c_str(), kAdminKey, sizeof kAdminKey));
  {
    filter::PooledContext context(pool);
    EXPECT_EQ(EncryptOne(expected), EncryptOne(context->crypto));
    EXPECT_NE(EncryptOne(installed), EncryptOne(context->crypto));
  }

  // Material that does not key: the call fails, and nothing of that keying
  // is kept for the next one.
  WriteSettingsText("not a cipher text");
  ASSERT_EQ(1, Qub::LoadDatabaseSettings());
  try {
    filter::PooledContext context(pool);
    FAIL() << "keyed from damaged material";
  } catch (const Qub::ExceptionCrypto& e) {
    EXPECT_EQ(CStringW(filter::kSetPasswordError), e.m_message);
    EXPECT_EQ(0, e.m_code);
  }
  WriteSettingsText(kSettingsText);
  ASSERT_EQ(1, Qub::LoadDatabaseSettings());
  filter::PooledContext context(pool);
  EXPECT_EQ(EncryptOne(installed), EncryptOne(context->crypto));
}

TEST(KeyedContextPool, EachThreadGetsItsOwnContextBack) {
  TempDir dir;
  ScopedEnv registry("KALVEX_REGISTRY", dir.File("registry.db"));
  WriteInstalledSettings(dir.File("kalvex.db"), u"");
  ASSERT_EQ(1, Qub::LoadDatabaseSettings());
  filter::KeyedContextPool pool;
  constexpr int kThreads = 8;
  // The threads take one each at the same time, then take and give back
  // many times, and at the end hold two at once: the second comes from the
  // shared idle contexts or is new.
  std::vector<const filter::KeyedContext*> first(kThreads), again(kThreads), second(kThreads);
  std::atomic<int> holding{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        filter::PooledContext context(pool);
        first[t] = &*context;
        ++holding;
        while (holding < kThreads) std::this_thread::yield();
      }
      for (int i = 0; i < 1000; ++i) {
        filter::PooledContext context(pool);
        again[t] = &*context;
        if (again[t] != first[t]) return;
      }
      filter::PooledContext one(pool);
      filter::PooledContext two(pool);
      second[t] = &*two;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(first[t], again[t]) << t;
    EXPECT_NE(first[t], second[t]) << t;
    for (int u = 0; u < t; ++u) EXPECT_NE(first[t], first[u]) << t << " " << u;
  }
}

}  // namespace
