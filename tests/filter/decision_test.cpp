// The decision by point lookups against the decision statement it stands
// in for, on many small random databases in which everything collides:
// few hosts, users, groups and policies, rows repeated or missing, NULLs,
// texts in number columns, blobs beside texts, ties among the entries.
// Each pair of answers must be equal, value and storage class alike.
#include "filter/decision.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/check_statements.h"
#include "filter/decision_index.h"
#include "support/column_crypto.h"
#include "tests/fixtures/database.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using filter::DecisionRow;
using filter::SqlValue;

// Stand-ins for the cipher texts: the statement only compares them.
const char* const kConstants[5] = {"T", "Y", "N", "C", "U"};  // true, allow, deny, confidence, not found
const char* const kHosts[] = {"a", "b", "c", "d"};
const char* const kSids[] = {"s1", "s2", "s3"};

class RandomDatabase {
 public:
  explicit RandomDatabase(unsigned seed) : m_random(seed) {}

  // The SQL that fills the tables the decision reads.
  std::string Fill() {
    std::string sql = "PRAGMA synchronous=OFF;BEGIN;";
    m_sparse = m_random() % 2 == 0;
    m_plain = m_random() % 3 == 0;
    for (int table : {3, 4, 5, 6, 7, 9, 10, 15, 16, 17}) sql += "DELETE FROM USysTable" + std::to_string(table) + ";";
    Rows(sql, "USysTable3 (Field1,Field2)", 4, [&] { return Key() + "," + Id(); });
    Rows(sql, "USysTable4 (Field1,Field2,Field3,Field9)", 4,
         [&] { return Key() + "," + Id() + "," + Id() + "," + Id(); });
    Rows(sql, "USysTable5 (Field1,Field2,Field3)", 4, [&] { return Key() + "," + Flag() + "," + Flag(); });
    Rows(sql, "USysTable6 (Field1,Field2)", 8, [&] { return Key() + "," + Pick({"1", "2", "3", "4", "NULL", "'abc'"}); });
    Rows(sql, "USysTable7 (Field1,Field2)", 4,
         [&] { return Key() + "," + Pick({"'n'", "'m'", "'p'", "NULL", "X'6B'", "X'6B006C'"}); });
    Rows(sql, "USysTable9 (Field1)", 3, [&] { return Id(); });
    Rows(sql, "USysTable10 (Field2,Field3)", 5, [&] { return Pick({"'s1'", "'s2'", "NULL"}) + "," + Id(); });
    Rows(sql, "USysTable15 (Field1,Field2,Field4)", 6,
         [&] { return Pick({"-1", "0", "1", "2", "3", "4", "5", "6"}) + "," + Host() + "," + Type(); });
    Rows(sql, "USysTable16 (Field1,Field2)", 6,
         [&] { return Pick({"-1", "0", "1", "2", "3", "4", "NULL", "'x'"}) + "," + Pick({"1", "2", "3", "4", "NULL"}); });
    Rows(sql, "USysTable17 (Field2,Field3,Field6)", 6, [&] { return Host() + "," + Type() + "," + Id(); });
    return sql + "COMMIT;";
  }

  // A few domain items in any order, each once.
  std::vector<std::string> Domains() {
    std::vector<std::string> all(std::begin(kHosts), std::end(kHosts));
    std::shuffle(all.begin(), all.end(), m_random);
    all.resize(1 + m_random() % all.size());
    return all;
  }
  std::string Sid() { return kSids[m_random() % 3]; }

 private:
  template <class Values>
  void Rows(std::string& sql, const char* table, unsigned most, Values values) {
    const unsigned n = m_random() % (most + 1) / (m_sparse ? 2 : 1);
    for (unsigned i = 0; i < n; ++i) sql += "INSERT OR IGNORE INTO " + std::string(table) + " VALUES (" + values() + ");";
  }
  std::string Pick(std::initializer_list<const char*> choices) {
    return *(choices.begin() + m_random() % choices.size());
  }
  // A row key of a table with an integer key.
  std::string Key() { return Pick({"1", "2", "3"}); }
  // A reference to a row: mostly a key, sometimes nothing or the odd kind.
  std::string Id() {
    if (m_plain && m_random() % 5 != 0) return Key();
    return Pick({"1", "2", "3", "1", "2", "NULL", "'abc'", "2.5", "X'01'", "-1", "0"});
  }
  std::string Flag() { return Pick({"'T'", "'T'", "'x'", "NULL", "X'54'"}); }
  std::string Type() {
    if (m_plain) return Pick({"'U'", "'x'", "NULL", "X'4E'", "5"});
    return Pick({"'N'", "'Y'", "'C'", "'U'", "'x'", "NULL", "X'4E'", "5", "'T'", "'x'", "'U'"});
  }
  std::string Host() { return Pick({"'a'", "'b'", "'c'", "'d'", "'e'", "X'61'"}); }

  std::mt19937 m_random;
  bool m_sparse = false;  // about half the rows
  bool m_plain = false;   // no entry of the deny, allow or confidence type
};

std::string Show(const SqlValue& value) {
  switch (value.type) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return std::to_string(value.integer);
    case SQLITE_FLOAT:
      return std::to_string(value.real) + "r";
    case SQLITE_TEXT:
      return "'" + value.bytes + "'";
    default:
      return "X'" + value.bytes + "'";
  }
}

std::string Show(bool found, const DecisionRow& row) {
  if (!found) return "no row";
  return Show(row.code) + " " + Show(row.type) + " " + Show(row.source) + " " + Show(row.policy);
}

std::string ShowCategories(const DecisionRow& row) {
  std::string shown;
  for (const std::string& category : row.categories) shown += "[" + category + "]";
  return shown;
}

// The stand-ins are their own plain texts: a stored text is the key of the
// item of the same bytes.
bool SameBytes(std::string_view stored, std::string& key) {
  key.assign(stored);
  return true;
}

// A file of the shipped schema without rows, open.
struct EmptyFile {
  EmptyFile() {
    kalvex::test::CreateEmptyDatabase(path);
    opened = source.Open(kalvex::test::ConnectionStringFor(path));
  }
  kalvex::test::TempDir dir;
  std::string path = dir.File("kalvex.db");
  Qub::OLEDB::OLEDBDataSource source;
  HRESULT opened = E_FAIL;
};

TEST(DecisionByLookups, AnswersAsTheDecisionStatementOnRandomDatabases) {
  EmptyFile file;
  ASSERT_EQ(S_OK, file.opened);
  const std::string& path = file.path;
  filter::CheckStatements statements(file.source);

  filter::DecisionConstants constants;
  for (int i = 0; i < 5; ++i) constants.Set(i, CStringW(std::u16string(kConstants[i], kConstants[i] + 1)));

  int rows = 0, codes[25] = {}, categorised = 0;
  std::shared_ptr<const filter::DecisionIndex> index;
  const std::atomic<bool> stop{false};
  for (unsigned seed = 1; seed <= 1000; ++seed) {
    RandomDatabase database(seed);
    const std::string fill = database.Fill();
    kalvex::test::ExecDirect(path, fill);
    // Each index takes the keys it can from the one before.
    index = filter::DecisionIndex::Build(statements, 0, SameBytes, index, SIZE_MAX, stop);
    ASSERT_TRUE(index);
    for (int query = 0; query < 16; ++query) {
      const CStringW sid(platform::com::Utf8ToUtf16(database.Sid()));
      std::vector<CStringW> domains;
      const std::vector<std::string> hosts = database.Domains();
      for (const std::string& host : hosts) domains.emplace_back(platform::com::Utf8ToUtf16(host));
      filter::DecisionInput input{&constants, &sid, {}, nullptr, nullptr, {}};
      for (const CStringW& domain : domains) input.domains.push_back(&domain);

      DecisionRow expected;
      const bool byStatement = filter::DecideByStatement(statements, input, expected);
      const std::string want = Show(byStatement, expected);
      // Without a stamp, and with the index's, under which the user's
      // policies and policy values are kept from one query to the next;
      // then through the index, which must give the rows and categories the
      // lookups give.
      DecisionRow byLookups;
      bool foundByLookups = false;
      for (const filter::CacheStamp* kept : {static_cast<const filter::CacheStamp*>(nullptr), &index->Stamp()}) {
        input.stamp = kept;
        const bool found = filter::DecideByLookups(statements, input, byLookups);
        foundByLookups = found;
        ASSERT_EQ(want, Show(found, byLookups))
            << "seed " << seed << ", query " << query << ", user " << database.Sid() << (kept ? ", kept" : "") << "\n"
            << fill;
        ASSERT_TRUE(!byStatement || (expected.code == byLookups.code && expected.type == byLookups.type &&
                                     expected.source == byLookups.source && expected.policy == byLookups.policy))
            << "seed " << seed << ": " << want;
      }
      std::vector<const filter::DecisionIndex::Entry*> entries;
      for (const std::string& host : hosts) entries.push_back(index->Find(host));
      const filter::DecisionInput indexed{&constants, &sid, {}, &index->Stamp(), index.get(), entries};
      DecisionRow byIndex;
      const bool foundByIndex = filter::DecideByLookups(statements, indexed, byIndex);
      ASSERT_EQ(want, Show(foundByIndex, byIndex)) << "seed " << seed << ", query " << query << ", by the index\n"
                                                   << fill;
      ASSERT_TRUE(!foundByLookups || (byLookups.code == byIndex.code && byLookups.type == byIndex.type &&
                                      byLookups.source == byIndex.source && byLookups.policy == byIndex.policy))
          << "seed " << seed << ": " << want;
      if (foundByLookups) {
        ASSERT_EQ(ShowCategories(byLookups), ShowCategories(byIndex)) << "seed " << seed << ", query " << query;
        if (!byLookups.categories.empty()) ++categorised;
      }
      if (byStatement) {
        ++rows;
        if (expected.code.type == SQLITE_INTEGER && expected.code.integer >= 0 && expected.code.integer < 25) {
          ++codes[expected.code.integer];
        }
      }
    }
  }
  // The databases reach every kind of answer.
  EXPECT_GT(rows, 2000);
  EXPECT_GT(categorised, 300);
  for (int code : {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24}) EXPECT_GT(codes[code], 0) << "code " << code;
}

TEST(DecisionByLookups, ValuesCompareAsTheEngineComparesThem) {
  const auto integer = [](sqlite3_int64 v) { SqlValue x; x.type = SQLITE_INTEGER; x.integer = v; return x; };
  const auto real = [](double v) { SqlValue x; x.type = SQLITE_FLOAT; x.real = v; return x; };
  const auto bytes = [](int type, const char* v) { SqlValue x; x.type = type; x.bytes = v; return x; };
  const SqlValue null;
  // Each value is less than the next.
  const std::vector<SqlValue> ascending = {null,
                                           integer(INT64_MIN),
                                           real(-1.5),
                                           integer(-1),
                                           real(2.5),
                                           integer(9007199254740993),
                                           real(9007199254740994.0),
                                           bytes(SQLITE_TEXT, ""),
                                           bytes(SQLITE_TEXT, "a"),
                                           bytes(SQLITE_TEXT, "ab"),
                                           bytes(SQLITE_TEXT, "b"),
                                           bytes(SQLITE_BLOB, ""),
                                           bytes(SQLITE_BLOB, "a")};
  for (size_t i = 0; i < ascending.size(); ++i) {
    EXPECT_EQ(0, filter::CompareValues(ascending[i], ascending[i])) << i;
    for (size_t j = i + 1; j < ascending.size(); ++j) {
      EXPECT_EQ(-1, filter::CompareValues(ascending[i], ascending[j])) << i << " " << j;
      EXPECT_EQ(1, filter::CompareValues(ascending[j], ascending[i])) << i << " " << j;
    }
  }
  EXPECT_EQ(0, filter::CompareValues(integer(2), real(2.0)));
}

}  // namespace

// A stored text is met by an item exactly when the item's cipher text is
// that text: the index's keys say the same for every stored form.
TEST(DecisionIndexKeys, AStoredTextHasTheKeyOfExactlyTheItemsThatEncryptToIt) {
  CColumnCrypto crypto;
  const auto encrypt = [&](std::u16string_view text) {
    CStringW cipher;
    crypto.EncryptStr(text, cipher);
    return platform::com::Utf16ToUtf8(std::u16string_view(cipher));
  };
  const auto bytes = [&](const void* plain, DWORD size) {
    std::string text(CColumnCrypto::TextWidth(size), '\0');
    text.resize(static_cast<size_t>(crypto.EncryptBytes(plain, text.data(), size, static_cast<DWORD>(text.size()))));
    return text;
  };
  const std::u16string withZero(u"a\0b", 3);
  const LONG five = 5;
  const std::u16string items[] = {u"example.test", u"Example.test", withZero, u"a", u"", u"\u0005",
                                  u"\u043f\u0440\u0438\u043c\u0435\u0440.test"};
  const std::string cipher = encrypt(u"example.test");
  const std::string stored[] = {cipher,
                                cipher + "\n",  // decrypts the same, yet is another text
                                "=" + cipher,
                                cipher.substr(0, cipher.size() - 4),
                                encrypt(withZero),
                                encrypt(u"\u043f\u0440\u0438\u043c\u0435\u0440.test"),
                                bytes(&five, sizeof five),  // the bytes of the text "\u0005"
                                bytes("abc", 3),            // no text's bytes
                                "",
                                "not a cipher text"};
  for (const std::string& text : stored) {
    std::string key;
    const bool keyed = filter::CipherKey(crypto, text, key);
    for (const std::u16string& item : items) {
      std::string itemKey;
      filter::IndexKey(item, itemKey);
      EXPECT_EQ(encrypt(item) == text, keyed && key == itemKey)
          << "stored '" << text << "', item '" << platform::com::Utf16ToUtf8(item) << "'";
    }
  }
}

// Two keys of one length, equal but for `varied` bytes at the start or
// the end, whose hashes agree in the bits a slot keeps beside its record
// and in the home slot of the smallest table: only the compare of the
// keys' bytes tells them apart.
std::pair<std::string, std::string> KeysThatShareTheirSlot(bool atEnd) {
  std::string text(28, 'k');
  const auto key = [&, at = atEnd ? 24 : 0](std::uint32_t i) -> const std::string& {
    // Spread over all four bytes.
    const std::uint32_t varied = i * 0x9E3779B1u;
    std::memcpy(text.data() + at, &varied, sizeof varied);
    return text;
  };
  // Those 36 bits of each of 2^20 keys above the key's number: sorted,
  // equal neighbours are a pair.
  constexpr int kBits = 20;
  std::vector<std::uint64_t> marks(std::size_t{1} << kBits);
  for (std::uint32_t i = 0; i < marks.size(); ++i) {
    const std::uint64_t hash = std::hash<std::string_view>{}(key(i));
    marks[i] = ((hash >> 32) << 4 | (hash & 15)) << kBits | i;
  }
  std::sort(marks.begin(), marks.end());
  for (std::size_t i = 1; i < marks.size(); ++i) {
    if (marks[i] >> kBits == marks[i - 1] >> kBits) {
      const std::uint64_t mask = (std::uint64_t{1} << kBits) - 1;
      std::string first = key(static_cast<std::uint32_t>(marks[i - 1] & mask));
      return {std::move(first), key(static_cast<std::uint32_t>(marks[i] & mask))};
    }
  }
  return {};
}

TEST(DecisionIndexKeys, AKeyFindsOnlyTheRowsOfItsOwnBytes) {
  EmptyFile file;
  ASSERT_EQ(S_OK, file.opened);
  const std::string& path = file.path;
  filter::CheckStatements statements(file.source);
  const std::atomic<bool> stop{false};
  for (const bool atEnd : {true, false}) {
    SCOPED_TRACE(atEnd ? "keys that differ at the end" : "keys that differ at the start");
    const auto [first, second] = KeysThatShareTheirSlot(atEnd);
    ASSERT_FALSE(first.empty());
    // The stored text "p" has the first key, "q" the second.
    const filter::DecisionIndex::KeyOf keyOf = [&](std::string_view stored, std::string& key) {
      key = stored == "p" ? first : second;
      return true;
    };
    const auto policyOf = [](const filter::DecisionIndex& index, const std::string& key) -> sqlite3_int64 {
      const filter::DecisionIndex::Entry* entry = index.Find(key);
      if (entry == nullptr) return 0;
      EXPECT_EQ(1u, index.ListRows(*entry).size());
      return index.ListRows(*entry).empty() ? -1 : index.ValueAt(index.ListRows(*entry)[0].policy).integer;
    };

    kalvex::test::ExecDirect(path, "DELETE FROM USysTable17;INSERT INTO USysTable17 (Field2,Field3,Field6) "
                                   "VALUES ('p','t',7)");
    auto index = filter::DecisionIndex::Build(statements, 0, keyOf, nullptr, SIZE_MAX, stop);
    ASSERT_TRUE(index);
    EXPECT_EQ(7, policyOf(*index, first));
    EXPECT_EQ(0, policyOf(*index, second));

    kalvex::test::ExecDirect(path, "INSERT INTO USysTable17 (Field2,Field3,Field6) VALUES ('q','t',8)");
    index = filter::DecisionIndex::Build(statements, 0, keyOf, nullptr, SIZE_MAX, stop);
    ASSERT_TRUE(index);
    EXPECT_EQ(7, policyOf(*index, first));
    EXPECT_EQ(8, policyOf(*index, second));
  }
}
