// The black and white lists of a policy to and from URL-list text files:
// one line per entry, "-," (black) or "+," (white), the URL, CR LF.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "manager/call_boundary.h"
#include "manager/manager.h"
#include "manager/url_lists.h"
#include "platform/base/file.h"
#include "platform/com/unicode.h"
#include "provisioning/settings_support.h"
#include "schema/engine_accessors.h"
#include "schema/statement_text.h"

namespace Qub::Manager {

namespace {

// One line of the file, split and stripped.
struct ListLine {
  LONG type;
  CStringW url;
};

// The lines of a list file that carry a comma, in file order. A line ends at
// a line feed, a carriage return before it is not part of it, and a last
// line without a line end counts.
std::vector<ListLine> ParseListFile(std::string_view bytes) {
  std::vector<ListLine> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    const std::size_t next = end == std::string::npos ? bytes.size() : end + 1;
    if (end == std::string::npos) end = bytes.size();
    std::size_t stop = end;
    if (stop > start && end != bytes.size() && bytes[stop - 1] == '\r') --stop;
    const std::string_view line(bytes.data() + start, stop - start);
    start = next;
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    CStringW sign(platform::com::Utf8ToUtf16(line.substr(0, comma)));
    CStringW url(platform::com::Utf8ToUtf16(line.substr(comma + 1)));
    sign.Trim();
    url.Trim();
    lines.push_back({sign == u"+" ? kWhiteList : kBlackList, url});
  }
  return lines;
}

// The list text of a file's bytes: a UTF-8 byte-order mark is skipped. A
// file that starts with a UTF-16 or UTF-32 byte-order mark or holds a zero
// byte is text in another encoding (or no text at all), whose lines would
// be cut at their first zero byte: it throws std::runtime_error, before
// anything is changed. Malformed UTF-8 is taken as it is read.
std::string_view ListText(const std::string& bytes) {
  std::string_view text(bytes);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const bool wideMark = text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF";
  if (wideMark || text.find('\0') != std::string_view::npos) {
    throw std::runtime_error("файл не является списком ссылок: метка UTF-16 или UTF-32 или нулевой байт");
  }
  return text;
}

// Appends one line per entry without a time window.
void AppendListLines(std::string& text, const char* sign, const std::vector<LIST_URL>& entries) {
  for (const LIST_URL& entry : entries) {
    if (entry.m_startTime != 0.0 || entry.m_stopTime != 0.0) continue;
    text += sign;
    text += platform::com::Utf16ToUtf8(entry.m_url);
    text += "\r\n";
  }
}

HRESULT ReadUrlListFile(CManager& self, const GUID& idPolicy, BSTR filename) {
  ScopedTransaction transaction(self.m_session);
  const LONG policy = FindPolicyIdByGuid(self, idPolicy);
  if (policy == 0) {
    transaction.Commit();
    return E_FAIL;
  }
  // The whole file is read before any entry is deleted, so a file that
  // cannot be read leaves the lists as they are.
  std::string bytes;
  const HRESULT read = platform::base::ReadRegularFile(platform::com::Utf16ToUtf8(filename), bytes);
  if (FAILED(read)) throw _com_error(read);
  const std::string_view text = ListText(bytes);
  OLEDBCryptoRecordSet<CListUrlAccessor> rows(self.m_session, &self.m_crypto, false);
  CListUrlAccessor::DeleteByPolicy(rows, policy);
  const DATE none = 0.0;
  for (const ListLine& line : ParseListFile(text)) {
    CListUrlAccessor::SetUrl(rows, StoredListUrl(line.url));
    Qub::Schema::SetEncryptedInt(&self.m_crypto, line.type, rows.m_type);
    Qub::Schema::MarkEncrypted(rows.m_start,
                               self.m_crypto.EncryptDouble(&none, rows.m_start.value, sizeof rows.m_start.value));
    Qub::Schema::MarkEncrypted(rows.m_stop,
                               self.m_crypto.EncryptDouble(&none, rows.m_stop.value, sizeof rows.m_stop.value));
    rows.m_idPolicy.value = policy;
    CListUrlAccessor::InsertRow(rows);
  }
  transaction.Commit();
  return S_OK;
}

HRESULT WriteUrlListFile(CManager& self, const GUID& idPolicy, BSTR filename) {
  const LONG policy = FindPolicyIdByGuid(self, idPolicy);
  if (policy == 0) return E_FAIL;
  std::string text;
  AppendListLines(text, "-,", ReadPolicyList(self, policy, kBlackList).Entries());
  AppendListLines(text, "+,", ReadPolicyList(self, policy, kWhiteList).Entries());
  // Also an empty text is written: the file then says the lists are empty.
  const HRESULT written = platform::base::ReplaceFileContents(platform::com::Utf16ToUtf8(filename), text);
  if (FAILED(written)) throw _com_error(written);
  return S_OK;
}

// The boundary of both methods: the three error families as RunPrefixed
// reports them, and any other standard exception as its text with E_FAIL.
template <class Body>
HRESULT RunListFileCall(CManager& self, Body&& body) {
  try {
    return RunPrefixed(self.m_eventLog, kImportPrefix, std::forward<Body>(body));
  } catch (const std::exception& e) {
    Qub::Schema::ReportError(&self.m_eventLog, CStringW(kImportPrefix) + CStringW(platform::com::Utf8ToUtf16(e.what())));
    return E_FAIL;
  }
}

}  // namespace

HRESULT CManager::SettingsImportListsFromFile(GUID idPolicy, BSTR filename) {
  return RunListFileCall(*this, [&] { return ReadUrlListFile(*this, idPolicy, filename); });
}

HRESULT CManager::SettingsExportListsToFile(GUID idPolicy, BSTR filename) {
  return RunListFileCall(*this, [&] { return WriteUrlListFile(*this, idPolicy, filename); });
}

}  // namespace Qub::Manager
