#include "schema/host_in_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/case_probes.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using kalvex::test::ScopedEnv;

class HostInListTest : public ::testing::Test {
 protected:
  // The list the names should give: each name's cipher text in quotes,
  // joined by commas.
  CStringW ListOf(const std::vector<std::u16string>& names) {
    CStringW list;
    for (const std::u16string& name : names) {
      CStringW cipher;
      if (!name.empty()) m_crypto.EncryptStr(name, cipher);
      if (!list.empty()) list += u',';
      list += u"'" + cipher + u"'";
    }
    return list;
  }

  ScopedEnv m_defaultKey{kColumnKeyVariable, ""};
  CColumnCrypto m_crypto;
};

TEST_F(HostInListTest, KnownAnswerOfThreeLabels) {
  // Cipher texts from tests/support/cipher_vectors.sh.
  CStringW list = u"stale";
  EXPECT_EQ(
      u"'OZK2+PBv6ydMkzIa7xG+0+/BAKu0GYz2nljSOCkbcxw=','2FK1eTscsJGNoKnaiVoI+Usl9eseaH3D9GXILVLS64M=',"
      u"'a4ZW6OXqrk2HdHI8965pd8Re4lKNB776'",
      Qub::BuildEncryptedDomainList(list, u"a.b.c", m_crypto));
}

TEST_F(HostInListTest, HostAndParentDomains) {
  struct Case {
    const char* name;
    std::u16string host;
    std::vector<std::u16string> items;
  };
  const std::vector<Case> cases = {
      {"three labels", u"a.b.c", {u"a.b.c", u"b.c", u"c"}},
      {"one label", u"localhost", {u"localhost"}},
      {"empty host", u"", {u""}},
      {"leading dot", u".a.b", {u".a.b", u"a.b", u"b"}},
      {"empty label", u"a..b", {u"a..b", u".b", u"b"}},
      {"a single dot", u".", {u"."}},
      {"reverse name",
       u"4.3.2.1.IN-ADDR.ARPA",
       {u"4.3.2.1.IN-ADDR.ARPA", u"3.2.1.IN-ADDR.ARPA", u"2.1.IN-ADDR.ARPA", u"1.IN-ADDR.ARPA", u"IN-ADDR.ARPA",
        u"ARPA", u"4.3.2.1.in-addr.arpa", u"3.2.1.in-addr.arpa", u"2.1.in-addr.arpa", u"1.in-addr.arpa",
        u"in-addr.arpa", u"arpa"}},
      // Host names do not depend on case or a final dot: the items of the
      // canonical form follow those of the host as given.
      {"upper-case letters", u"A.Bc.D", {u"A.Bc.D", u"Bc.D", u"D", u"a.bc.d", u"bc.d", u"d"}},
      {"only the first label in upper case",
       u"WWW.example.com",
       {u"WWW.example.com", u"example.com", u"com", u"www.example.com"}},
      {"final dot", u"a.b.", {u"a.b.", u"b.", u"a.b", u"b"}},
      {"final dots and upper case", u"EXAMPLE.com..", {u"EXAMPLE.com..", u"com..", u".", u"example.com", u"com"}},
      {"Cyrillic letters are kept as they are", u"Пример.РФ", {u"Пример.РФ", u"РФ"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CStringW list;
    EXPECT_EQ(ListOf(c.items), Qub::BuildEncryptedDomainList(list, c.host, m_crypto));
    // The cipher is deterministic: the same host gives the same list.
    CStringW again;
    EXPECT_EQ(list, Qub::BuildEncryptedDomainList(again, c.host, m_crypto));
  }
}

// Every place of a dot (but the last, which adds the canonical items) in
// names longer than the search's blocks: the items are the name and each
// suffix after one of its dots, longest first.
TEST(DomainListHosts, ADotAtEveryPlace) {
  for (size_t length = 2; length <= 40; ++length) {
    for (size_t first = 0; first + 1 < length; ++first) {
      std::u16string name(length, u'a');
      name[first] = u'.';
      if (first + 8 < length) name[first + 7] = u'.';
      std::vector<std::u16string> items{name};
      for (size_t i = 0; i + 1 < length; ++i) {
        if (name[i] == u'.') items.push_back(name.substr(i + 1));
      }
      SCOPED_TRACE(std::to_string(length) + " " + std::to_string(first));
      std::vector<std::u16string> got;
      for (const CStringW& item : Qub::DomainListHosts(CStringW(name))) got.emplace_back(item);
      EXPECT_EQ(items, got);
    }
  }
}

// One character at every place of names longer than the test's blocks:
// only an ASCII upper-case letter adds the canonical form, "@" and "["
// (either side of the letters) do not.
TEST(DomainListHosts, AnUpperCaseLetterAtEveryPlace) {
  kalvex::test::ForEachCaseProbe(u'a', [](const std::u16string& name, const std::u16string& folded) {
    std::vector<std::u16string> items{name};
    if (folded != name) items.push_back(folded);
    std::vector<std::u16string> got;
    for (const CStringW& item : Qub::DomainListHosts(CStringW(name))) got.emplace_back(item);
    EXPECT_EQ(items, got);
  });
}

TEST_F(HostInListTest, FoldedFormsMeetTheStoredEntry) {
  // An entry stored as "example.com" is in the list of every spelling of
  // a host below it.
  CStringW entry;
  m_crypto.EncryptStr(u"example.com", entry);
  for (const char16_t* host : {u"example.com", u"EXAMPLE.com", u"example.com.", u"Www.Example.COM."}) {
    SCOPED_TRACE(std::string(host, host + std::char_traits<char16_t>::length(host)));
    CStringW list;
    Qub::BuildEncryptedDomainList(list, host, m_crypto);
    EXPECT_NE(-1, list.Find(u"'" + entry + u"'"));
    for (char16_t c : list) {
      EXPECT_TRUE(c == u'\'' || c == u',' || c == u'+' || c == u'/' || c == u'=' || (c >= u'0' && c <= u'9') ||
                  (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'));
    }
  }
}

TEST_F(HostInListTest, CipherFailureRaises) {
  ScopedEnv broken(kColumnKeyVariable, "zz");
  CColumnCrypto unkeyed;
  CStringW list;
  try {
    Qub::BuildEncryptedDomainList(list, u"a.b", unkeyed);
    ADD_FAILURE() << "no ExceptionCrypto";
  } catch (const Qub::ExceptionCrypto& e) {
    EXPECT_EQ(u"Encrypt Error", e.m_message);
    EXPECT_EQ(-1, e.m_code);
  }
}

}  // namespace
