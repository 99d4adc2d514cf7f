#include "filter/answer_decision.h"

#include "filter/bound_statement.h"
#include "filter/cache_writer.h"
#include "filter/check_allow_sql.h"
#include "filter/keyed_context.h"
#include "support/conversions.h"
#include "support/kept_command.h"

namespace filter {
namespace {

// The decision's own text reads the cache through these two names; the
// answer's row has the id -2, which no stored row has, and the links of the
// state 6 go to it. Parameters follow the decision's: the host, the state
// and the category numbers.
CStringW OverlaidDecisionSql(size_t domains, size_t numbers) {
  const ULONG host = kParamFirstDomain + static_cast<ULONG>(domains);
  CStringW text(u"WITH USysTable15(Field1,Field2,Field3,Field4) AS (SELECT -2,?");
  text += Qub::IntToDecimalString(static_cast<LONG>(host));
  text += u",NULL,?";
  text += Qub::IntToDecimalString(static_cast<LONG>(host + 1));
  text += u" UNION ALL SELECT Field1,Field2,Field3,Field4 FROM main.USysTable15), USysTable16(Field1,Field2) AS ("
          u"SELECT -2,Field1 FROM main.USysTable7 WHERE Field2 IN (";
  text += ParameterList(host + 2, numbers);
  text += u") UNION ALL SELECT Field1,Field2 FROM main.USysTable16) ";
  text += BoundCheckAllowSql(domains);
  return text;
}

CStringW EncryptedInt(CColumnCrypto& crypto, LONG value) {
  char text[45] = {};
  crypto.EncryptInt(&value, text, sizeof text);
  return CStringW(std::u16string(text, text + std::char_traits<char>::length(text)));
}

}  // namespace

bool DecideWithAnswer(Qub::OLEDB::OLEDBSession& session, KeyedContext& context, const CStringW& sid,
                      const std::vector<const CStringW*>& domains, const CStringW& host,
                      const std::vector<int>& numbers, LONG& code, std::string& type, LONG& policy) {
  const LONG state = CacheState(numbers.data(), static_cast<int>(numbers.size()));
  CStringW hostCipher;
  context.crypto.EncryptStr(CStringW(std::u16string_view(host).substr(0, kMaxCachedHost)), hostCipher);
  const CStringW stateCipher = EncryptedInt(context.crypto, state);
  // The statement reads the bound texts in place: all of them live to its end.
  std::vector<CStringW> linked;
  if (state == 6) {
    for (int number : numbers) linked.push_back(EncryptedInt(context.crypto, number));
  }
  Qub::OLEDB::CKeptCommand command(session, OverlaidDecisionSql(domains.size(), linked.size()));
  Qub::OLEDB::CKeptRun run(command);
  int ordinal = 1;
  for (const CStringW& constant : context.Constants().texts) command.BindText(ordinal++, constant);
  command.BindText(kParamUserSid, sid);
  ordinal = kParamFirstDomain;
  for (const CStringW* domain : domains) command.BindText(ordinal++, *domain);
  command.BindText(ordinal++, hostCipher);
  command.BindText(ordinal++, stateCipher);
  for (const CStringW& number : linked) command.BindText(ordinal++, number);
  if (!command.Step()) return false;
  const platform::oledb::KeptStatement& row = command.Row();
  code = row.IsNull(0) ? -1 : static_cast<LONG>(row.Int(0));
  type = row.Text(1);
  policy = static_cast<LONG>(row.Int(3));
  return true;
}

}  // namespace filter
