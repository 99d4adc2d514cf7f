// An empty database of the shipped schema with a session and a cipher
// context on it, and helpers that write and check rows directly through
// SQLite with values encrypted and decrypted by that cipher. The fixtures
// of the schema and log tests build on it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/com/unicode.h"
#include "support/column_crypto.h"
#include "support/data_source.h"
#include "tests/fixtures/cipher_text.h"
#include "tests/fixtures/database.h"
#include "tests/fixtures/temp_dir.h"

namespace kalvex::test {

class CipherDatabase : public ::testing::Test, public CipherText<CipherDatabase> {
 protected:
  friend class CipherText<CipherDatabase>;
  void SetUp() override {
    CreateEmptyDatabase(m_path);
    ASSERT_EQ(S_OK, m_source.Open(ConnectionStringFor(m_path)));
    m_source.OpenSession(m_session);
  }

  void Exec(const std::string& sql) { ExecDirect(m_path, sql); }
  std::string Query(const std::string& sql) { return QueryDirect(m_path, sql); }
  LONG Count(const std::string& tableAndCondition) {
    return std::stol(Query("SELECT COUNT(*) FROM " + tableAndCondition));
  }

  LONG DecInt(const char* cipher) { return Dec<LONG>(cipher); }
  std::u16string DecText(const char* cipher) {
    CStringW text;
    m_crypto.DecryptStr(text, cipher);
    return text;
  }
  std::u16string DecText(const std::string& cipher) { return DecText(cipher.c_str()); }

  TempDir m_dir;
  std::string m_path = m_dir.File("kalvex.db");
  Qub::OLEDB::OLEDBDataSource m_source;
  Qub::OLEDB::OLEDBSession m_session;
  CColumnCrypto m_crypto;
};

}  // namespace kalvex::test
