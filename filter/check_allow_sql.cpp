#include "filter/check_allow_sql.h"

#include <map>
#include <memory>
#include <mutex>

#include "filter/bound_statement.h"
#include "platform/com/unicode.h"
#include "support/column_crypto.h"
#include "support/conversions.h"

namespace filter {

const char16_t kCheckAllowTemplate[] =
    u"SELECT (CASE WHEN TType.Type='?ALLOWNO' THEN (CASE WHEN EXISTS(SELECT 1 FROM USysTable5 WHERE Field3='?TRUE'"
    u" AND Field1=(SELECT Field2 FROM USysTable4 WHERE Field1=Policy.PolicyID)) THEN 1 ELSE 2 END) ELSE (CASE WHEN"
    u" TType.Type='?ALLOWYES' THEN (CASE WHEN EXISTS(SELECT 1 FROM USysTable5 WHERE Field3='?TRUE' AND Field1=(SEL"
    u"ECT Field2 FROM USysTable4 WHERE Field1=Policy.PolicyID)) THEN 3 ELSE 4 END) ELSE (CASE WHEN TType.Type='?CO"
    u"NFIDENCE' THEN (CASE WHEN EXISTS(SELECT 1 FROM USysTable7 WHERE Field1 NOT IN (SELECT Field2 FROM USysTable6"
    u" WHERE Field1=Policy.PolicyID) AND Field1 IN (SELECT Field2 FROM USysTable16 WHERE Field1=TType.Id)) THEN (C"
    u"ASE WHEN EXISTS(SELECT 1 FROM USysTable5 WHERE Field3='?TRUE' AND Field1=(SELECT Field2 FROM USysTable4 WHER"
    u"E Field1=Policy.PolicyID)) THEN 1 ELSE 2 END) ELSE (CASE WHEN EXISTS(SELECT 1 FROM USysTable5 WHERE Field3='"
    u"?TRUE' AND Field1=(SELECT Field2 FROM USysTable4 WHERE Field1=Policy.PolicyID)) THEN 3 ELSE 4 END) END) ELSE"
    u" (CASE WHEN EXISTS(SELECT 2 FROM USysTable16, USysTable15 WHERE USysTable16.Field1=USysTable15.Field1 AND US"
    u"ysTable15.Field2 IN (?URL)) THEN (SELECT (CASE WHEN EXISTS(SELECT 1 FROM USysTable16, USysTable15 WHERE USys"
    u"Table16.Field1=USysTable15.Field1 AND USysTable15.Field2 IN (?URL) AND NOT USysTable16.Field2 IN (SELECT Fie"
    u"ld2 FROM USysTable6 WHERE Field1=Policy.PolicyID)) THEN (CASE WHEN USysTable5.Field3='?TRUE' THEN 1 ELSE 2 E"
    u"ND) ELSE (CASE WHEN USysTable5.Field3='?TRUE' THEN 3 ELSE 4 END) END) FROM USysTable5 WHERE Field1 IN (SELEC"
    u"T Field2 FROM USysTable4 WHERE Field1=(SELECT (CASE WHEN EXISTS (SELECT 1 FROM USysTable10, USysTable3 WHERE"
    u" USysTable10.Field3=USysTable3.Field1 AND USysTable10.Field2='?USID') THEN (SELECT USysTable3.Field2 FROM US"
    u"ysTable10, USysTable3 WHERE USysTable10.Field3=USysTable3.Field1 AND USysTable10.Field2='?USID') ELSE Field1"
    u" END) FROM USysTable9))) ELSE (CASE WHEN TType.Id=-1 THEN (SELECT (CASE WHEN TAllow.Field2='?TRUE' THEN (CAS"
    u"E WHEN TAllow.Field3='?TRUE' THEN 23 ELSE 24 END) ELSE (CASE WHEN TAllow.Field3='?TRUE' THEN 21 ELSE 22 END)"
    u" END) FROM (SELECT Field2,Field3 FROM USysTable5 WHERE Field1 IN (SELECT Field9 FROM USysTable4 WHERE Field1"
    u"=(SELECT (CASE WHEN EXISTS (SELECT 1 FROM USysTable10,USysTable3 WHERE USysTable10.Field3=USysTable3.Field1 "
    u"AND USysTable10.Field2='?USID') THEN (SELECT USysTable3.Field2 FROM USysTable10,USysTable3 WHERE USysTable10"
    u".Field3=USysTable3.Field1 AND USysTable10.Field2='?USID') ELSE Field1 END) FROM USysTable9) )) AS TAllow) EL"
    u"SE (SELECT (CASE WHEN TAllow.Field2='?TRUE' THEN (CASE WHEN TAllow.Field3='?TRUE' THEN 13 ELSE 14 END) ELSE "
    u"(CASE WHEN TAllow.Field3='?TRUE' THEN 11 ELSE 12 END) END) FROM (SELECT Field2,Field3 FROM USysTable5 WHERE "
    u"Field1 IN (SELECT Field3 FROM USysTable4 WHERE Field1=(SELECT (CASE WHEN EXISTS (SELECT 1 FROM USysTable10,U"
    u"SysTable3 WHERE USysTable10.Field3=USysTable3.Field1 AND USysTable10.Field2='?USID') THEN (SELECT USysTable3"
    u".Field2 FROM USysTable10,USysTable3 WHERE USysTable10.Field3=USysTable3.Field1 AND USysTable10.Field2='?USID"
    u"') ELSE Field1 END) FROM USysTable9) )) AS TAllow ) END) END) END) END) END),TType.Type,Policy.Source,Policy"
    u".PolicyID FROM (SELECT Id,Url,Type FROM (SELECT Field1 AS Id,Field2 AS Url,Field4 AS Type,(CASE WHEN Field4="
    u"'?ALLOWNO' THEN -1 ELSE 1 END) AS ORD FROM USysTable15 WHERE Field2 IN (?URL) UNION SELECT 0 AS Id,Field2 AS"
    u" Url,Field3 AS Type,(CASE WHEN Field3='?ALLOWNO' THEN -1 ELSE 0 END) AS ORD FROM USysTable17 WHERE Field2 IN"
    u" (?URL) AND Field6=(SELECT (CASE WHEN EXISTS(SELECT 1 FROM USysTable10,USysTable3 WHERE USysTable10.Field3=U"
    u"SysTable3.Field1 AND USysTable10.Field2='?USID') THEN (SELECT USysTable3.Field2 FROM USysTable10,USysTable3 "
    u"WHERE USysTable10.Field3=USysTable3.Field1 AND USysTable10.Field2='?USID') ELSE Field1 END) FROM USysTable9)"
    u" UNION SELECT -1 AS Id,' ' AS Url,'?URLNOTFOUND' AS Type,2) AS TUrls ORDER BY ORD LIMIT 1) AS TType,(SELECT "
    u"Source,PolicyID FROM (SELECT 0 AS Source, USysTable3.Field2 AS PolicyID FROM USysTable10,USysTable3 WHERE US"
    u"ysTable10.Field3=USysTable3.Field1 AND USysTable10.Field2 = '?USID' UNION SELECT 1 AS Source,Field1 AS Polic"
    u"yID FROM USysTable9) ORDER BY Source LIMIT 1) AS Policy";

namespace {

constexpr LONG kConstantValues[5] = {1, 0, -1, -5, 5};
constexpr const char16_t* kConstantTokens[5] = {u"'?TRUE'", u"'?ALLOWYES'", u"'?ALLOWNO'", u"'?CONFIDENCE'",
                                                u"'?URLNOTFOUND'"};

// "?URLNOTFOUND" begins with "?URL": the constants go before the list.
CStringW ReplaceTokens(const CStringW (&constants)[5], std::u16string_view user, std::u16string_view list) {
  CStringW text(kCheckAllowTemplate);
  for (int i = 0; i < 5; ++i) text.Replace(kConstantTokens[i], constants[i]);
  text.Replace(u"'?USID'", user);
  CStringW items(u"(");
  items += list;
  items += u')';
  text.Replace(u"(?URL)", items);
  return text;
}

std::mutex g_sqlLock;
std::map<size_t, std::unique_ptr<const std::u16string>> g_boundSql;  // guarded by g_sqlLock

}  // namespace

void DecisionConstants::Set(size_t i, CStringW text) {
  utf8[i] = platform::com::Utf16ToUtf8(std::u16string_view(text));
  texts[i] = std::move(text);
}

void MakeDecisionConstants(CColumnCrypto& crypto, DecisionConstants& constants) {
  DecisionConstants made;
  for (int i = 0; i < 5; ++i) {
    char text[45] = {};
    crypto.EncryptInt(&kConstantValues[i], text, sizeof text);
    made.Set(i, CStringW(std::u16string(text, text + std::char_traits<char>::length(text))));
  }
  constants = std::move(made);
}

const std::u16string& BoundCheckAllowSql(size_t domains) {
  std::lock_guard<std::mutex> guard(g_sqlLock);
  auto& slot = g_boundSql[domains];
  if (!slot) {
    CStringW numbers[5];
    for (int i = 0; i < 5; ++i) {
      numbers[i] = u"?";
      numbers[i] += Qub::IntToDecimalString(i + 1);
    }
    slot = std::make_unique<const std::u16string>(ReplaceTokens(numbers, u"?6", ParameterList(kParamFirstDomain, domains)));
  }
  return *slot;
}

}  // namespace filter

void InitCheckAllowSql(CColumnCrypto& crypto) {
  filter::DecisionConstants constants;
  filter::MakeDecisionConstants(crypto, constants);
  filter::BoundCheckAllowSql(1);
}
