// Policy documents into the database: each `policy` element creates a
// policy or, when asked to, replaces an existing one with all its rows, in
// one transaction per call.
#include "provisioning/policy_import.h"

#include <algorithm>
#include <map>
#include <utility>

#include "manager/call_boundary.h"
#include "manager/hook_support.h"
#include "manager/manager.h"
#include "manager/schedules.h"
#include "manager/url_lists.h"
#include "manager/xml_helpers.h"
#include "platform/com/time_of_day.h"
#include "platform/xml/msxml.h"
#include "provisioning/policy_xml.h"
#include "provisioning/settings_support.h"
#include "restrictions/switch_columns.h"
#include "schema/directory_accessors.h"
#include "schema/engine_accessors.h"
#include "schema/policy_children.h"
#include "schema/policy_info_accessors.h"
#include "schema/policy_row.h"
#include "schema/statement_text.h"
#include "schema/strings.h"
#include "support/conversions.h"
#include "support/exceptions.h"
#include "support/shared_record_sets.h"

namespace Qub::Manager {

// Drops entries with a day outside 0 to 6, limits the rest to 0 to 86400, the seconds of a day,
// and resolves overlaps within a day by keeping the longer entry. Each entry is compared with the
// ones after it; the order of the survivors is unchanged. For one day, 0-100, 50-300 and 300-400
// become 50-300 and 300-400: the first loses to the longer second, and the last two only touch.
void SanitizeWorkTimes(std::vector<WORKTIME>& times) {
  // Both bounds are exclusive, so that intervals sharing just an end point, such as 0-100 and
  // 100-200, do not overlap.
  auto inside = [](LONG value, LONG low, LONG high) { return value > low && value < high; };
  std::size_t i = 0;
  while (i < times.size()) {
    // The unsigned cast lets one comparison catch both sides: -1 becomes a huge number and is
    // dropped like 7.
    if (static_cast<unsigned>(times[i].m_dayOfWeek) > 6) {
      times.erase(times.begin() + static_cast<std::ptrdiff_t>(i));
      // `i` stays put, because after the erase it already names the next entry.
      continue;
    }
    WORKTIME& current = times[i];
    // Only the current entry is limited here; later ones get their turn when `i` reaches them.
    current.m_timeFrom = std::max<LONG>(current.m_timeFrom, 0);
    current.m_timeTo = std::min<LONG>(current.m_timeTo, 86400);
    bool removedCurrent = false;
    std::size_t j = i + 1;
    while (j < times.size()) {
      const WORKTIME& later = times[j];
      if (later.m_dayOfWeek != times[i].m_dayOfWeek) {
        ++j;
        continue;
      }
      const LONG a1 = times[i].m_timeFrom, b1 = times[i].m_timeTo, a2 = later.m_timeFrom, b2 = later.m_timeTo;
      // Two intervals overlap if an end of one lies strictly inside the other. Identical intervals
      // have no end strictly inside, so equal starts or equal ends are tested separately: 10-20
      // against 10-20 is caught only by these.
      const bool overlap = inside(a1, a2, b2) || inside(b1, a2, b2) || inside(a2, a1, b1) || inside(b2, a1, b1) ||
                           a1 == a2 || b1 == b2;
      if (!overlap) {
        ++j;
        continue;
      }
      // Computed in 64 bits because the later entry still has the values as they came in, and the
      // difference of two extreme 32-bit numbers would overflow.
      const long long currentLength = static_cast<long long>(b1) - a1;
      const long long laterLength = static_cast<long long>(b2) - a2;
      // Strictly shorter: with equal lengths the current entry stays and the later one goes, so
      // the order in the document decides a tie.
      if (currentLength < laterLength) {
        times.erase(times.begin() + static_cast<std::ptrdiff_t>(i));
        removedCurrent = true;
        break;
      }
      // `j` is not advanced, since the erase moved the next candidate into its place. The current
      // entry goes on to be compared with that one.
      times.erase(times.begin() + static_cast<std::ptrdiff_t>(j));
    }
    // When the current entry was erased, its successor now stands at `i` and still has to be
    // checked itself.
    if (!removedCurrent) ++i;
  }
}

// Keeps the first entry of each type from 1 to 3 in their original order, so at most three remain.
// Types 2, 5, 2, 1 leave the first 2 and the 1.
void FilterLimitEntries(std::vector<LimitEntry>& entries) {
  std::vector<LimitEntry> kept;
  for (const LimitEntry& entry : entries) {
    if (entry.type < 1 || entry.type > 3) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const LimitEntry& k) { return k.type == entry.type; })) continue;
    kept.push_back(entry);
  }
  entries.swap(kept);
}

namespace {

using MSXML2::IXMLDOMDocument2Ptr;
using MSXML2::IXMLDOMElementPtr;
using MSXML2::IXMLDOMNamedNodeMapPtr;
using MSXML2::IXMLDOMNodeListPtr;
using MSXML2::IXMLDOMNodePtr;
using Qub::Schema::Decimal;
using Qub::Schema::EncryptedInt;
using Qub::Schema::EncryptedShort;
using Qub::Schema::EncryptedText;
using Qub::Schema::RunBound;

// Longest name stored for a process or device rule, in UTF-16 units; WriteRules cuts longer ones
// instead of refusing them.
constexpr std::size_t kMaxRuleName = 2048;

// The nodes of `path` under `node`, in document order.
std::vector<IXMLDOMNodePtr> Select(const IXMLDOMNodePtr& node, const char16_t* path) {
  // The nodes are collected into a vector of counted pointers, so callers can use plain loops and
  // test for an empty selection. A path that matches nothing gives an empty vector.
  std::vector<IXMLDOMNodePtr> nodes;
  IXMLDOMNodeListPtr list = node->selectNodes(path);
  const LONG length = list->Getlength();
  for (LONG i = 0; i < length; ++i) nodes.push_back(list->Getitem(i));
  return nodes;
}

CStringW Attribute(const IXMLDOMNamedNodeMapPtr& attributes, const char16_t* name) {
  return CStringW(GetXmlAttribute(attributes, name));
}

// Tells a missing attribute from one that is present but empty, which callers of Attribute do not
// distinguish. A null attribute map counts as having none.
bool HasAttribute(const IXMLDOMNamedNodeMapPtr& attributes, const char16_t* name) {
  return attributes && attributes->getNamedItem(name);
}

// An integer attribute, `empty` when the attribute is missing or empty.
LONG IntAttribute(const IXMLDOMNamedNodeMapPtr& attributes, const char16_t* name, LONG empty) {
  const CStringW text = Attribute(attributes, name);
  return text.empty() ? empty : PolicyXml::ParseXmlInt(text);
}

// Gives 1 or 0, the form in which the flag columns are set. `fallback` is handed to the parser for
// text that decides nothing itself, so each caller states the default of its setting.
LONG FlagAttribute(const IXMLDOMNamedNodeMapPtr& attributes, const char16_t* name, bool fallback) {
  return PolicyXml::ParseXmlBool(Attribute(attributes, name), fallback) ? 1 : 0;
}

// Shortens to at most `length` UTF-16 units; shorter text comes back unchanged.
CStringW Cut(const CStringW& text, std::size_t length) {
  return text.size() > length ? CStringW(text.substr(0, length)) : text;
}

// One call of the reader: the object's session, cipher and lookup tables,
// and the policies it updated.
class PolicyReader {
 public:
  // Only VARIANT_TRUE, which is -1, turns updating on. A caller passing 1 gets the behavior for
  // new policies only.
  PolicyReader(CManager& self, VARIANT_BOOL update)
      : m_self(self), m_session(self.m_session), m_crypto(self.m_crypto), m_update(update == VARIANT_TRUE) {}

  // Refills the service-port and extension lookup tables and reads the
  // category numbers once.
  void LoadLookupTables() {
    // The port and extension tables belong to the manager and outlast this reader. They are
    // emptied first so that rows deleted from the database since the last fill do not linger.
    m_self.m_servicePortCache.clear();
    ForEachRow<CServicePortsAccessor>(CServicePortsAccessor::kDefaultCommand, [&](CServicePortsAccessor& row) {
      // Keyed by row id with the decrypted number as value. The import searches by value, because
      // the document knows the number and the link tables need the id.
      m_self.m_servicePortCache[row.m_id.value] = Number<LONG>(row.m_port.value);
    });
    m_self.m_extensionCache.clear();
    ForEachRow<CExtensionSmallAccessor>(u"SELECT Field1,Field3 FROM USysTable20", [&](CExtensionSmallAccessor& row) {
      CStringW text;
      m_crypto.DecryptStr(text, row.m_extension.value);
      m_self.m_extensionCache[row.m_id.value] = text;
    });
    m_categories.clear();
    ForEachRow<CCategoryAccessor>(CCategoryAccessor::kDefaultCommand, [&](CCategoryAccessor& row) {
      // The number is kept as decimal text and later compared with the attribute as text, so `7`
      // finds category 7 but `007` does not.
      m_categories.emplace_back(row.m_id.value, Decimal(Number<LONG>(row.m_number.value)));
    });
  }

  // Imports one `policy` element: true when it was written, false when it
  // was passed over. A null element is E_POINTER.
  bool ImportPolicyElement(const IXMLDOMNodePtr& element, const GUID& defaultGuid) {
    if (!element) throw _com_error(E_POINTER);
    IXMLDOMNamedNodeMapPtr attributes = element->Getattributes();
    if (!attributes) return false;
    const GUID guid = PolicyXml::ParseXmlGuid(Attribute(attributes, u"id"));
    // Without a usable id the policy could be neither found nor created under its own GUID, so the
    // element is passed over.
    if (guid == GUID_NULL) return false;
    // Zero stands for no such policy, and the variable keeps the id that the child rows are
    // written under: the found one here, or the new identity after the insert.
    LONG policy = FindPolicyIdByGuid(m_self, guid);
    const bool existing = policy != 0;
    // Without the update option an existing policy is left exactly as it is, child rows included.
    if (existing && !m_update) return false;
    if (existing) m_updated[guid] = policy;

    const GUID baseGuid = PolicyXml::ParseXmlGuid(Attribute(attributes, u"idBase"));
    CStringW name = Attribute(attributes, u"name_ru");
    // A policy without a name still gets a visible placeholder, while an empty description is
    // stored as it is.
    if (name.empty()) name = u"[indefinite]";
    const CStringW description = Attribute(attributes, u"description_ru");
    const LONG known = PolicyXml::ParseXmlInt(Attribute(attributes, u"known"));
    const LONG unknown = PolicyXml::ParseXmlInt(Attribute(attributes, u"unknown"));
    // Both numbers must be at least 1. This is the last check that passes an element over, and it
    // stands before the first write, so a skipped element leaves no half-written policy.
    if (known <= 0 || unknown <= 0) return false;
    const LONG indefinites = IntAttribute(attributes, u"indefinites", 4);
    LONG dynamic = PolicyXml::ParseXmlInt(Attribute(attributes, u"dynamic"));
    // Negative values become 1; zero is kept.
    if (dynamic < 0) dynamic = 1;

    OLEDBCryptoRecordSet<CPolicyAccessor> row(m_session, &m_crypto, false);
    LONG nameId = 0, descriptionId = 0;
    if (existing) {
      // The existing row is loaded first because the ids of its name and description are needed
      // below. If it cannot be read, the import of the document stops with an exception.
      if (!row.Requery(policy)) throw Qub::OLEDB::ExceptionDB(DB_E_DELETEDROW);
      nameId = row.m_field4.value;
      descriptionId = row.m_field5.value;
      // An existing policy keeps its string ids and has the text behind them replaced for the
      // manager's locality. A new policy gets fresh strings, whose ids go into its row.
      SetString(nameId, m_self.m_locality, name, m_session, &m_crypto);
      SetString(descriptionId, m_self.m_locality, description, m_session, &m_crypto);
    } else {
      nameId = AddString(name, m_session, &m_crypto);
      descriptionId = AddString(description, m_session, &m_crypto);
    }
    // From here the settings are assigned alike for new and existing policies. An update therefore
    // replaces instead of merging: a missing `cookies` attribute sets the flag to its default of
    // 1, even if the old row had 0.
    row.SetGuid(guid).SetBaseGuid(baseGuid);
    // Columns assigned directly need the DBSTATUS_S_OK status next to the value, since OLE DB
    // reads the status to decide whether the value counts.
    row.m_field4 = {nameId, DBSTATUS_S_OK, 0};
    row.m_field5 = {descriptionId, DBSTATUS_S_OK, 0};
    row.SetStandard(FlagAttribute(attributes, u"standard", false))
        .SetAllowCookies(FlagAttribute(attributes, u"cookies", true))
        .SetDenyBanner(FlagAttribute(attributes, u"banners", false))
        .SetViewHtmlInfo(FlagAttribute(attributes, u"viewhtml", true))
        .SetPostQuery(FlagAttribute(attributes, u"postquery", true));
    row.m_field2 = {known, DBSTATUS_S_OK, 0};
    row.m_field3 = {unknown, DBSTATUS_S_OK, 0};
    row.m_field9 = {indefinites, DBSTATUS_S_OK, 0};
    row.SetDynamicFiltration(dynamic)
        .SetContentFiltering(FlagAttribute(attributes, u"content", true))
        .SetProcessingURL(FlagAttribute(attributes, u"processing", true))
        .SetStealthMode(FlagAttribute(attributes, u"stealth", false))
        .SetTextOnBlockPage(Attribute(attributes, u"blocktext"))
        .SetUrlRedirect(Attribute(attributes, u"redirect"));
    // Mode 0 and time 0.0 apply to a document without a `standby` element.
    SHORT mode = 0;
    DATE time = 0.0;
    if (IXMLDOMNodePtr standby = element->selectSingleNode(u"standby")) {
      IXMLDOMNamedNodeMapPtr standbyAttributes = standby->Getattributes();
      mode = PolicyXml::StandbyModeOf(Attribute(standbyAttributes, u"mode"));
      platform::com::ParseTimeOfDay(Attribute(standbyAttributes, u"time").c_str(), &time);
    }
    row.SetStandbyMode(mode).SetStandbyTime(time);
    if (existing) {
      row.UpdateRow(policy);
    } else {
      // The identity must be read right after this insert: the strings were added earlier, and the
      // child rows below would put their own identities in its place.
      row.InsertRow();
      // The new policy's id is the session's last identity.
      policy = LastInsertedId(m_session);
      // Without an id the child rows would belong to no policy, so the exception ends the import
      // before its commit.
      if (policy == 0) throw Qub::OLEDB::ExceptionDB(E_FAIL);
    }

    // A single-policy document passes GUID_NULL as the default. As a null `guid` was turned away
    // above, this comparison then never holds and the default policy stays unchanged.
    if (guid == defaultGuid) SetDefaultPolicy(m_session, m_crypto, policy);
    // The writers from here on store the numeric policy id in their rows, so they can run only
    // once the row exists.
    WriteSwitches(attributes, policy);
    WriteCategories(element, policy, existing);
    ImportPolicyPortsAndExtensions(element, policy, existing);
    WriteWorkTimesOf(element, policy);
    WriteLists(element, policy, existing);
    WriteLimits(element, policy, existing);
    WriteRules(element, policy, u"processes/process", u"USysTable34", &PolicyXml::ProcessAccessOf);
    WriteRules(element, policy, u"devices/device", u"USysTable35", &PolicyXml::DeviceAccessOf);
    return true;
  }

  const std::map<GUID, LONG>& Updated() const { return m_updated; }

 private:
  // Calls `body` once per row with the record set itself, so column values must be copied out
  // before returning. A failing MoveNext throws instead of leaving a lookup table silently short.
  template <class Accessor, class Body>
  void ForEachRow(const CStringW& statement, Body&& body) {
    OLEDBCryptoRecordSet<Accessor> rows(m_session, &m_crypto, statement.c_str());
    for (bool row = rows.MoveFirst(); row;) {
      body(rows);
      const HRESULT hr = rows.MoveNext();
      if (FAILED(hr)) throw Qub::OLEDB::ExceptionDB(hr);
      row = hr == S_OK;
    }
  }

  template <class T>
  T Number(const char* text) {
    T value{};
    m_crypto.Decrypt(text, value);
    return value;
  }

  // Runs a statement that returns no rows, with `texts` bound in order.
  void Run(const CStringW& statement, std::initializer_list<std::u16string_view> texts = {}) {
    // The record set serves only to execute the statement; its accessor's columns are not read.
    Qub::OLEDB::OLEDBRecordSet<CPolicyCategoryAccessor> rows(m_session, false);
    RunBound(rows, statement, texts);
  }

  // Replaces the policy's switch row with one built wholly from the attributes. A switch the
  // document does not mention is stored as 0, even if it was on before.
  void WriteSwitches(const IXMLDOMNamedNodeMapPtr& attributes, LONG policy) {
    OLEDBCryptoRecordSet<CSystemPolicyAccessor> switches(m_session, &m_crypto, false);
    using Table = Qub::Schema::SystemPolicyTable;
    Table::DeleteByPolicy(switches, policy);
    switches.m_idPolicy = {policy, DBSTATUS_S_OK, 0};
    for (std::size_t i = 0; i < Qub::Restrictions::kUserSwitchCount; ++i) {
      // The same index selects the switch and its attribute name, in step with the export.
      Qub::Restrictions::SetSwitch(switches, static_cast<Qub::Restrictions::UserSwitch>(i),
                                   FlagAttribute(attributes, PolicyXml::kSwitchAttributes[i], false));
    }
    Table::InsertRow(switches);
  }

  // Links the element's items to the policy: each `item` of the lookup
  // found for its text once, items found nowhere passed over.
  void Link(const char16_t* table, LONG policy, LONG linked, std::vector<LONG>& done) {
    // A document may name an item twice; the second time its id is already in `done` and no second
    // link row is inserted.
    if (std::find(done.begin(), done.end(), linked) != done.end()) return;
    done.push_back(linked);
    Run(CStringW(u"INSERT INTO ") + table + u" (Field1,Field2) VALUES(" + Decimal(policy) + u"," + Decimal(linked) +
        u")");
  }

  void WriteCategories(const IXMLDOMNodePtr& element, LONG policy, bool existing) {
    // Only an updated policy can have old links; a new one has just received its id.
    if (existing) Run(u"DELETE FROM USysTable6 WHERE Field1=" + Decimal(policy));
    std::vector<LONG> done;
    for (const IXMLDOMNodePtr& category : Select(element, u"categories/category")) {
      const CStringW number = Attribute(category->Getattributes(), u"guid");
      // A category without a number is passed over and the rest still count.
      if (number.empty()) continue;
      const auto found = std::find_if(m_categories.begin(), m_categories.end(),
                                      [&](const auto& entry) { return entry.second == number; });
      if (found != m_categories.end()) Link(u"USysTable6", policy, found->first, done);
    }
  }

  void ImportPolicyPortsAndExtensions(const IXMLDOMNodePtr& element, LONG policy, bool existing) {
    if (existing) Run(u"DELETE FROM USysTable23 WHERE Field1=" + Decimal(policy));
    std::vector<LONG> done;
    for (const IXMLDOMNodePtr& port : Select(element, u"ports/port")) {
      IXMLDOMNamedNodeMapPtr attributes = port->Getattributes();
      // A port without its number ends the ports and skips the extensions.
      if (!HasAttribute(attributes, u"num")) return;
      const LONG number = PolicyXml::ParseXmlInt(Attribute(attributes, u"num"));
      const auto& cache = m_self.m_servicePortCache;
      // The table is keyed by row id, so finding a number means going through the values.
      const auto found =
          std::find_if(cache.begin(), cache.end(), [&](const auto& entry) { return entry.second == number; });
      if (found != cache.end()) Link(u"USysTable23", policy, found->first, done);
    }
    if (existing) Run(u"DELETE FROM USysTable21 WHERE Field1=" + Decimal(policy));
    // Emptied because ids of different tables may coincide: a linked port with id 3 must not keep
    // the extension with id 3 from being linked.
    done.clear();
    for (const IXMLDOMNodePtr& extension : Select(element, u"extentions/extention")) {
      IXMLDOMNamedNodeMapPtr attributes = extension->Getattributes();
      if (!HasAttribute(attributes, u"name")) return;
      const CStringW name = Attribute(attributes, u"name");
      const auto& cache = m_self.m_extensionCache;
      const auto found =
          std::find_if(cache.begin(), cache.end(), [&](const auto& entry) { return entry.second == name; });
      if (found != cache.end()) Link(u"USysTable21", policy, found->first, done);
    }
  }

  void WriteWorkTimesOf(const IXMLDOMNodePtr& element, LONG policy) {
    std::vector<WORKTIME> times;
    for (const IXMLDOMNodePtr& time : Select(element, u"worktimes/time")) {
      IXMLDOMNamedNodeMapPtr attributes = time->Getattributes();
      // Missing attributes widen the entry to the whole day: `time` with just a `day` of 2 becomes
      // day 2 from 0 to 86400.
      times.push_back(WORKTIME{static_cast<INT>(IntAttribute(attributes, u"day", 0)),
                               IntAttribute(attributes, u"from", 0), IntAttribute(attributes, u"to", 86400)});
    }
    // Has to run before the write, which takes the entries with their final count. If none
    // survive, the policy ends up without work times.
    SanitizeWorkTimes(times);
    // Deletes the policy's rows first, for a new policy too (it has none).
    WriteWorkTimes(m_session, m_crypto, policy, static_cast<INT>(times.size()), times.data());
  }

  void WriteLists(const IXMLDOMNodePtr& element, LONG policy, bool existing) {
    const std::pair<LONG, const char16_t*> kinds[] = {{kBlackList, u"lists/blackurls/url"},
                                                     {kWhiteList, u"lists/whiteurls/url"}};
    for (const auto& [type, path] : kinds) {
      // The old list goes even when the document has no URLs of this kind, so an update with a
      // missing list empties it. Each kind is deleted separately by its type.
      if (existing) {
        OLEDBCryptoRecordSet<CListUrlAccessor> rows(m_session, &m_crypto, false);
        CListUrlAccessor::DeleteByTypeAndPolicy(rows, type, policy);
      }
      const std::vector<IXMLDOMNodePtr> urls = Select(element, path);
      if (urls.empty()) continue;
      std::vector<_bstr_t> texts;
      std::vector<LIST_URL> entries;
      // The strings are gathered first because the entries built next hold bare pointers into
      // them. `texts` must therefore live until WriteListUrls has returned.
      for (const IXMLDOMNodePtr& url : urls) texts.push_back(url->Gettext());
      for (const _bstr_t& text : texts) entries.push_back(LIST_URL{text.GetBSTR(), 0.0, 0.0});
      WriteListUrls(m_session, m_crypto, static_cast<INT>(entries.size()), entries.data(), policy, type);
    }
  }

  // Replaces both kinds of limits. They share the LimitEntry form: traffic uses both values, time
  // only the first.
  void WriteLimits(const IXMLDOMNodePtr& element, LONG policy, bool existing) {
    if (existing) {
      Run(u"DELETE FROM USysTable28 WHERE Field2=" + Decimal(policy));
      Run(u"DELETE FROM USysTable30 WHERE Field2=" + Decimal(policy));
    }
    std::vector<LimitEntry> traffic, time;
    for (const IXMLDOMNodePtr& limit : Select(element, u"trafficlimit/limit")) {
      IXMLDOMNamedNodeMapPtr attributes = limit->Getattributes();
      // A limit without a type counts as type 1, and a missing value as 0.
      traffic.push_back({IntAttribute(attributes, u"type", 1), IntAttribute(attributes, u"valuein", 0),
                         IntAttribute(attributes, u"valueout", 0)});
    }
    for (const IXMLDOMNodePtr& limit : Select(element, u"timelimit/limit")) {
      IXMLDOMNamedNodeMapPtr attributes = limit->Getattributes();
      time.push_back({IntAttribute(attributes, u"type", 1), IntAttribute(attributes, u"value", 0), 0});
    }
    // Filtering comes before the inserts, so each table gets at most one row per type and none
    // with a type outside 1 to 3.
    FilterLimitEntries(traffic);
    FilterLimitEntries(time);
    CColumnCrypto* crypto = &m_crypto;
    for (const LimitEntry& entry : traffic) {
      // The policy id stays plain, since the deletes and the export select by it. The type and the
      // values are encrypted and bound to the placeholders in the order of the columns.
      Run(u"INSERT INTO USysTable28 (Field2,Field3,Field4,Field5) VALUES(" + Decimal(policy) + u",?,?,?)",
          {EncryptedInt(crypto, entry.type), EncryptedInt(crypto, entry.first), EncryptedInt(crypto, entry.second)});
    }
    for (const LimitEntry& entry : time) {
      Run(u"INSERT INTO USysTable30 (Field2,Field3,Field4) VALUES(" + Decimal(policy) + u",?,?)",
          {EncryptedInt(crypto, entry.type), EncryptedInt(crypto, entry.first)});
    }
  }

  // The process or device rows: replaced when the document names at least
  // one with a name and an access word; elements without either are
  // passed over, and the old rows stay when none qualifies.
  void WriteRules(const IXMLDOMNodePtr& element, LONG policy, const char16_t* path, const char16_t* table,
                  SHORT (*accessOf)(const CStringW&)) {
    const CStringW deleteRows = CStringW(u"DELETE FROM ") + table + u" WHERE Field2=" + Decimal(policy);
    const std::vector<IXMLDOMNodePtr> nodes = Select(element, path);
    // No elements at all means that the policy has no such rules, so the old rows go. This differs
    // from elements that are present but unusable, which leave them alone.
    if (nodes.empty()) {
      Run(deleteRows);
      return;
    }
    std::vector<std::pair<CStringW, SHORT>> rules;
    for (const IXMLDOMNodePtr& node : nodes) {
      IXMLDOMNamedNodeMapPtr attributes = node->Getattributes();
      // An element without text may yield a null string, which is turned into an empty one and
      // then passed over below.
      const CStringW name(node->Gettext().GetBSTR() == nullptr ? u"" : node->Gettext().GetBSTR());
      if (name.empty() || !HasAttribute(attributes, u"access")) continue;
      rules.emplace_back(Cut(name, kMaxRuleName), accessOf(Attribute(attributes, u"access")));
    }
    if (rules.empty()) return;
    // The delete waits until the complete list is known and not empty; only then do the new rows
    // take the place of the old ones.
    Run(deleteRows);
    for (const auto& [name, access] : rules) {
      Run(CStringW(u"INSERT INTO ") + table + u" (Field2,Field3,Field4) VALUES(" + Decimal(policy) + u",?,?)",
          {EncryptedText(&m_crypto, name), EncryptedShort(&m_crypto, access)});
    }
  }

  CManager& m_self;
  Qub::OLEDB::OLEDBSession& m_session;
  CColumnCrypto& m_crypto;
  // Fixed for the whole call, so the policies of one document are treated alike.
  const bool m_update;
  // Pairs of category row id and number as decimal text. Filled by LoadLookupTables, which must
  // run before the first import, or no category would be found.
  std::vector<std::pair<LONG, CStringW>> m_categories;
  // GUID and row id of policies that were already in the database, entered only when updating is
  // on. Read after the commit to see whether the default policy is among them.
  std::map<GUID, LONG> m_updated;
};

}  // namespace

// Accepts two forms: a `policies` root with a `default` attribute and any number of policies, or a
// single `policy` root. Text that is null or does not parse gives E_FAIL before the database is
// touched. Policies that are passed over do not make the call fail.
HRESULT CManager::SettingsImportPolicyFromString(BSTR xmlText, VARIANT_BOOL bUpdate) {
  return RunPrefixed(m_eventLog, kImportPrefix, [&] {
    IXMLDOMDocument2Ptr document = NewSynchronousDocument();
    VARIANT_BOOL loaded = VARIANT_FALSE;
    // The null test comes first, so that the parser is not called without text. Both the HRESULT
    // and `loaded` are checked, because a parse error is reported through the flag.
    if (xmlText == nullptr || FAILED(document->raw_loadXML(xmlText, &loaded)) || loaded != VARIANT_TRUE) {
      return E_FAIL;
    }
    PolicyReader reader(*this, bUpdate);
    // Done once per call and ahead of the transaction, as it only reads; the policies of the
    // document then share the tables.
    reader.LoadLookupTables();
    IXMLDOMNodePtr policies = document->selectSingleNode(u"policies");
    if (!policies) {
      ScopedTransaction transaction(m_session);
      // A document with neither root leads to a null node here, which ImportPolicyElement answers
      // with an E_POINTER exception.
      reader.ImportPolicyElement(document->selectSingleNode(u"policy"), GUID_NULL);
      transaction.Commit();
    } else {
      IXMLDOMNamedNodeMapPtr attributes = policies->Getattributes();
      // A set of policies must name its default, or the whole document is refused before a
      // transaction is opened.
      if (!HasAttribute(attributes, u"default")) return E_FAIL;
      const GUID defaultGuid = PolicyXml::ParseXmlGuid(Attribute(attributes, u"default"));
      const std::vector<IXMLDOMNodePtr> children = Select(policies, u"policy");
      ScopedTransaction transaction(m_session);
      // One transaction covers the whole set: an exception in the third policy skips the commit
      // for the first two as well.
      for (const IXMLDOMNodePtr& child : children) reader.ImportPolicyElement(child, defaultGuid);
      transaction.Commit();
    }
    // After the commit: a changed default policy re-evaluates an active
    // filter status. Without a default policy the import still stands, so
    // the call reports the missing default and succeeds.
    GUID defaultPolicy = GUID_NULL;
    const HRESULT hr = ManagerGetPolicyDefault(&defaultPolicy);
    if (FAILED(hr)) {
      CStringW text;
      FormatComError(text, _com_error(hr));
      Qub::Schema::ReportError(&m_eventLog, CStringW(kImportPrefix) + text);
      return S_OK;
    }
    // Nothing is re-evaluated when the default policy is not among the entered ones or the filter
    // is not active.
    if (reader.Updated().count(defaultPolicy) != 0 && m_statusFilter == Active) {
      ManagerChangeStatusFilter(Active, -7.0);
    }
    return S_OK;
  });
}

HRESULT CManager::SettingsImportPolicyFromFile(BSTR filename, VARIANT_BOOL bUpdate) {
  return RunPrefixed(m_eventLog, kImportPrefix, [&] {
    _bstr_t text;
    // A file whose text cannot be loaded ends the call with E_FAIL before an import is started.
    if (!LoadXmlFileText(filename, text)) return E_FAIL;
    return ImportPolicyFromString(text.GetBSTR(), bUpdate);
  });
}

}  // namespace Qub::Manager
