// One policy of the database as a policy document: the `policy` element
// with the policy row's settings as attributes and its standby setting,
// content sets, work times, lists, processes, devices and limits as
// children. Reads only.
#include "manager/call_boundary.h"
#include "manager/manager.h"
#include "manager/row_loaders.h"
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
#include "support/conversions.h"

namespace Qub::Manager {

namespace {

using MSXML2::IXMLDOMDocument2Ptr;
using MSXML2::IXMLDOMElementPtr;
using Qub::Schema::Decimal;

// Builds the document of one policy on the object's session and cipher.
class PolicyWriter {
 public:
  // Keeps references only, so the manager and the document must outlive the writer.
  // SettingsExportPolicyToString meets this by using it as a temporary inside one statement.
  PolicyWriter(CManager& self, IXMLDOMDocument2Ptr& document)
      : m_session(self.m_session), m_crypto(self.m_crypto), m_self(self), m_document(document) {}

  // Expects `row` to stand on the policy's row. Values passed through Flag, Text, GuidText or
  // Number are encrypted text in the row and are decrypted there; those handed straight to Decimal
  // are stored as plain numbers. The element pointer is a counted copy, so the attributes land on
  // the caller's element.
  void WritePolicyElement(CPolicyAccessor& row, IXMLDOMElementPtr policy) {
    Attribute(policy, u"id", GuidText(row.m_field18.value));
    Attribute(policy, u"idBase", GuidText(row.m_field19.value));
    CStringW name, description;
    // The row holds ids of the two strings, not the strings themselves, so they are looked up
    // before they can be written.
    LoadLocalizedTexts(name, description, row.m_field4.value, row.m_field5.value, m_session, m_crypto);
    Attribute(policy, u"name_ru", name);
    Attribute(policy, u"description_ru", description);
    Attribute(policy, u"standard", Flag(row.m_field8.value));
    Attribute(policy, u"cookies", Flag(row.m_field7.value));
    Attribute(policy, u"banners", Flag(row.m_field6.value));
    Attribute(policy, u"viewhtml", Flag(row.m_field10.value));
    Attribute(policy, u"postquery", Flag(row.m_field11.value));
    Attribute(policy, u"known", Decimal(row.m_field2.value));
    Attribute(policy, u"unknown", Decimal(row.m_field3.value));
    Attribute(policy, u"indefinites", Decimal(row.m_field9.value));
    // Written as a number rather than a flag, so that a value such as 2 survives the trip through
    // the document.
    Attribute(policy, u"dynamic", Decimal(Number<LONG>(row.m_field13.value)));
    Attribute(policy, u"content", Flag(row.m_field14.value));
    Attribute(policy, u"processing", Flag(row.m_field12.value));
    Attribute(policy, u"stealth", Flag(row.m_field17.value));
    Attribute(policy, u"blocktext", Text(row.m_field15.value));
    Attribute(policy, u"redirect", Text(row.m_field16.value));
    // The child tables refer to the policy by this numeric id, while the document carries only the
    // GUIDs, since the import gives a new policy its own id.
    const LONG id = row.m_field1.value;
    WritePolicySwitches(policy, id);
    WriteStandbyElement(policy, row);
    WritePolicyChildren(policy, id);
  }

 private:
  // Adds the switches as attributes of the `policy` element itself. A policy without a switch row
  // gets none of them, and the reader then takes each missing one as false.
  void WritePolicySwitches(IXMLDOMElementPtr& policy, LONG id) {
    const CStringW sql = Qub::Schema::SystemPolicyTable::GetSelectByPolicySql(id);
    OLEDBCryptoRecordSet<CSystemPolicyAccessor> rows(m_session, &m_crypto, sql.c_str());
    if (!rows.MoveFirst()) return;
    // The index picks both the switch and its attribute name, so UserSwitch and kSwitchAttributes
    // must keep the same order. The import walks the same pair.
    for (std::size_t i = 0; i < Qub::Restrictions::kUserSwitchCount; ++i) {
      const auto userSwitch = static_cast<Qub::Restrictions::UserSwitch>(i);
      Attribute(policy, PolicyXml::kSwitchAttributes[i], Flag(Qub::Restrictions::SwitchCipher(rows, userSwitch)));
    }
  }

  // Unlike the sections below, this element is written for each exported policy, whatever its
  // mode. The mode goes out as a word and the time as time-of-day text, the forms that the reader
  // parses back.
  void WriteStandbyElement(IXMLDOMElementPtr& policy, CPolicyAccessor& row) {
    IXMLDOMElementPtr standby = m_document->createElement(u"standby");
    Attribute(standby, u"mode", PolicyXml::StandbyModeWord(Number<SHORT>(row.m_field20.value)));
    Attribute(standby, u"time", platform::com::FormatTimeOfDay(Number<DATE>(row.m_field21.value)));
    policy->appendChild(standby);
  }

  void WritePolicyChildren(IXMLDOMElementPtr& policy, LONG id) {
    // The inner SELECT turns the policy id into the linked category ids, the outer one fetches
    // those categories. Ports and extensions below go through their own link tables in the same
    // way.
    const CStringW categories = u"SELECT Field1,Field2,Field3 FROM USysTable7 WHERE Field1 IN (SELECT Field2 FROM "
                                u"USysTable6 WHERE Field1 = " + Decimal(id) + u")";
    Section<CCategoryAccessor>(policy, u"categories", u"category", categories, [&](auto& rows, auto& child) {
      // The attribute is called `guid` but carries the decrypted category number in decimal. The
      // reader compares it as text with numbers formatted by the same Decimal.
      Attribute(child, u"guid", Decimal(Number<LONG>(rows.m_number.value)));
    });
    const CStringW ports = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable22 WHERE Field1 IN (SELECT Field2 FROM "
                           u"USysTable23 WHERE Field1=" + Decimal(id) + u")";
    Section<CServicePortsAccessor>(policy, u"ports", u"port", ports, [&](auto& rows, auto& child) {
      // The port number is written, not the row id: the reader finds the id that this number has
      // in the target database.
      Attribute(child, u"num", Decimal(Number<LONG>(rows.m_port.value)));
    });
    const CStringW extensions = u"SELECT USysTable20.Field1,USysTable20.Field3 FROM USysTable20 WHERE (Field1 IN "
                                u"(SELECT Field2 FROM USysTable21 WHERE Field1=" + Decimal(id) + u"))";
    // The spelling `extentions` and `extention` is part of the format: the reader selects exactly
    // these names, so changing it here alone would lose the section on import.
    Section<CExtensionSmallAccessor>(policy, u"extentions", u"extention", extensions,
                                     [&](auto& rows, auto& child) {
                                       Attribute(child, u"name", Text(rows.m_extension.value));
                                     });
    const CStringW times = u"SELECT Field2,Field4,Field5,Field3 FROM USysTable2 WHERE Field2=" + Decimal(id);
    Section<CWorkTimesAccessor>(policy, u"worktimes", u"time", times, [&](auto& rows, auto& child) {
      Attribute(child, u"day", Decimal(Number<LONG>(rows.m_dayOfWeek.value)));
      Attribute(child, u"from", Decimal(Number<LONG>(rows.m_timeFrom.value)));
      Attribute(child, u"to", Decimal(Number<LONG>(rows.m_timeTo.value)));
    });
    WriteLists(policy, id);
    const CStringW processes = CProcessesAccessor::GetSelectByPolicySql(id);
    Section<CProcessesAccessor>(policy, u"processes", u"process", processes, [&](auto& rows, auto& child) {
      Attribute(child, u"access", PolicyXml::ProcessAccessWord(Number<SHORT>(rows.m_access.value)));
      // The name is the element's text and only the access word is an attribute; the reader takes
      // them from the same places.
      child->Puttext(Text(rows.m_name.value).c_str());
    });
    const CStringW devices = CDevicesAccessor::GetSelectByPolicySql(id);
    Section<CDevicesAccessor>(policy, u"devices", u"device", devices, [&](auto& rows, auto& child) {
      Attribute(child, u"access", PolicyXml::DeviceAccessWord(Number<SHORT>(rows.m_access.value)));
      child->Puttext(Text(rows.m_name.value).c_str());
    });
    // The limits, which the reader knows: so that a policy sent through a
    // document keeps them.
    const CStringW traffic =
        u"SELECT Field1,Field2,Field3,Field4,Field5 FROM USysTable28 WHERE Field2=" + Decimal(id);
    Section<CTrafficLimitAccessor>(policy, u"trafficlimit", u"limit", traffic,
                                   [&](auto& rows, auto& child) {
                                     Attribute(child, u"type", Decimal(Number<LONG>(rows.m_kind.value)));
                                     Attribute(child, u"valuein", Decimal(Number<LONG>(rows.m_limitIn.value)));
                                     Attribute(child, u"valueout", Decimal(Number<LONG>(rows.m_limitOut.value)));
                                   });
    const CStringW time = u"SELECT Field1,Field2,Field3,Field4 FROM USysTable30 WHERE Field2=" + Decimal(id);
    Section<CTimeLimitAccessor>(policy, u"timelimit", u"limit", time, [&](auto& rows, auto& child) {
      Attribute(child, u"type", Decimal(Number<LONG>(rows.m_third.value)));
      Attribute(child, u"value", Decimal(Number<LONG>(rows.m_fourth.value)));
    });
  }

  // Writes the black and white URL lists below one `lists` element, which is created with the
  // first list that has entries. A policy with neither list gets no `lists` element.
  void WriteLists(IXMLDOMElementPtr& policy, LONG id) {
    IXMLDOMElementPtr lists;
    const std::pair<LONG, const char16_t*> kinds[] = {{kBlackList, u"blackurls"}, {kWhiteList, u"whiteurls"}};
    for (const auto& [type, name] : kinds) {
      const PolicyListEntries entries = ReadPolicyList(m_self, id, type);
      if (entries.Entries().empty()) continue;
      if (!lists) lists = m_document->createElement(u"lists");
      IXMLDOMElementPtr list = m_document->createElement(name);
      for (const LIST_URL& entry : entries.Entries()) {
        // A `url` element has no place for times and the reader gives each URL 0.0 for both, so an
        // entry limited in time is left out rather than turned into a permanent one.
        if (entry.m_startTime != 0.0 || entry.m_stopTime != 0.0) continue;
        IXMLDOMElementPtr url = m_document->createElement(u"url");
        url->Puttext(entry.m_url == nullptr ? u"" : entry.m_url);
        list->appendChild(url);
      }
      lists->appendChild(list);
    }
    if (lists) policy->appendChild(lists);
  }

  // One section: its record set opened with `statement` and, when it has
  // rows, the element `name` with one `item` child per row. The record set
  // is closed before the section is appended.
  template <class Accessor, class Fill>
  void Section(IXMLDOMElementPtr& policy, const char16_t* name, const char16_t* item, const CStringW& statement,
               Fill&& fill) {
    // Stays null until the first row arrives. That is how an empty result leaves no element
    // behind.
    IXMLDOMElementPtr section;
    {
      OLEDBCryptoRecordSet<Accessor> rows(m_session, &m_crypto, statement.c_str());
      bool row = rows.MoveFirst();
      while (row) {
        if (!section) section = m_document->createElement(name);
        IXMLDOMElementPtr child = m_document->createElement(item);
        // `fill` receives the record set itself, standing on the current row, so it must read its
        // columns before MoveNext below moves on.
        fill(rows, child);
        section->appendChild(child);
        // Three outcomes: S_OK means another row, any other success code ends the loop, and a
        // failure throws, so that a read error cannot pass for the end of a shorter section.
        const HRESULT hr = rows.MoveNext();
        if (FAILED(hr)) throw Qub::OLEDB::ExceptionDB(hr);
        row = hr == S_OK;
      }
    }
    // For the reader a missing section means an empty one: when it updates a policy, it deletes
    // the old rows and inserts none.
    if (section) policy->appendChild(section);
  }

  void Attribute(IXMLDOMElementPtr& element, const char16_t* name, const std::u16string& value) {
    AddXmlAttribute(m_document, element, name, value);
  }

  template <class T>
  T Number(const char* text) {
    // Value-initialized, so the result is zero if Decrypt leaves it untouched.
    T value{};
    m_crypto.Decrypt(text, value);
    return value;
  }
  // Any number other than zero counts as true. A stored 5 is exported as `true` and would come
  // back from an import as 1.
  CStringW Flag(const char* text) { return Number<LONG>(text) != 0 ? u"true" : u"false"; }
  CStringW Text(const char* text) {
    CStringW value;
    m_crypto.DecryptStr(value, text);
    return value;
  }
  // The decrypted text is parsed and formatted again, so the document gets the form of
  // GuidToString whatever form the column holds.
  CStringW GuidText(const char* text) { return GuidToString(PolicyXml::ParseXmlGuid(Text(text))); }

  // The session and cipher are the manager's own, not copies.
  Qub::OLEDB::OLEDBSession& m_session;
  CColumnCrypto& m_crypto;
  CManager& m_self;
  IXMLDOMDocument2Ptr& m_document;
};

}  // namespace

// On success the caller owns the returned string and frees it with SysFreeString. An unknown GUID
// is not an error: nothing is appended, and the call succeeds with the text of an empty document.
// On failure `*xmlText` is not written.
HRESULT CManager::SettingsExportPolicyToString(GUID idPolicy, BSTR* xmlText) {
  // Checked ahead of RunPrefixed, so a null pointer returns at once without touching the database.
  if (xmlText == nullptr) return E_POINTER;
  return RunPrefixed(m_eventLog, u"Ошибка экспорта данных: ", [&] {
    IXMLDOMDocument2Ptr document(MSXML2::CLSID_DOMDocument30);
    IXMLDOMElementPtr policy = document->createElement(u"policy");
    {
      const CStringW sql = CPolicyAccessor::GetSelectByGuidSql(idPolicy, &m_crypto);
      OLEDBCryptoRecordSet<CPolicyAccessor> row(m_session, &m_crypto, sql.c_str());
      if (row.MoveFirst()) {
        PolicyWriter(*this, document).WritePolicyElement(row, policy);
        // Appended only when the row was found and fully written; until then the element belongs
        // to no tree and does not show in the document's text.
        document->appendChild(policy);
      }
    }
    const _bstr_t text = document->Getxml();
    // `text` frees its string when the lambda ends, so the caller needs a copy. A null text
    // becomes an empty string, which leaves lack of memory as the reason for a null `copy`.
    BSTR copy = SysAllocString(text.GetBSTR() == nullptr ? u"" : text.GetBSTR());
    if (copy == nullptr) throw _com_error(E_OUTOFMEMORY);
    *xmlText = copy;
    return S_OK;
  });
}

}  // namespace Qub::Manager
