// The row loaders of the facets: each copies the row under its cursor into
// the facet's current-row members.
#include "manager/row_loaders.h"

#include <string>

#include "manager/facets.h"
#include "support/conversions.h"
#include "platform/com/guid.h"

namespace Qub::Manager {

namespace {

// The GUID of a decrypted registry-form text; GUID_NULL when it does not
// parse.
GUID GuidOf(CColumnCrypto& crypto, const char* text) {
  // A cipher error is thrown from here. Only text that decrypts but is not a GUID ends up as
  // GUID_NULL.
  const CStringW plain = DecryptText(crypto, text);
  GUID guid = GUID_NULL;
  // Set again after a failure, so the result does not depend on what the failed call left in the
  // variable.
  if (FAILED(CLSIDFromString(plain.c_str(), &guid))) guid = GUID_NULL;
  return guid;
}

// The text of one string id in the current locality, empty when absent.
CStringW LocalizedText(OLEDBCryptoRecordSet<CStringsAccessor>& strings, LONG idString) {
  // Each call reruns the command stored in `strings` with a new id, which lets one record set
  // serve several lookups.
  if (!strings.Requery(idString)) return CStringW();
  return DecryptText(*strings.m_pCrypto, strings.m_text.value);
}

}  // namespace

void LoadLocalizedTexts(CStringW& name, CStringW& description, LONG idName, LONG idDescription,
                        Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  OLEDBCryptoRecordSet<CStringsAccessor> strings(session, &crypto, false);
  // Replaces the accessor's own command. The "?" takes the string id, and the join with USysTable1
  // picks the locality, so callers need not pass one.
  strings.m_storedCommand =
      u"SELECT USysTable32.Field1,USysTable32.Field2,USysTable32.Field3,USysTable32.Field4 FROM "
      u"USysTable32,USysTable1 WHERE (USysTable32.Field2=?) AND (USysTable32.Field3=USysTable1.Field6) LIMIT 1";
  // Both texts go into locals first, because the second lookup can still throw after the first has
  // succeeded. The moves below then change both outputs together.
  CStringW newName = LocalizedText(strings, idName);
  CStringW newDescription = LocalizedText(strings, idDescription);
  name = std::move(newName);
  description = std::move(newDescription);
}

Qub::CEventLogRecord MakeErrorRecordWithNumber(const CStringW& text, LONG number, const CSid& user) {
  return Qub::CEventLogRecord(text, Qub::IntToDecimalString(number), EVENTLOG_ERROR_TYPE, user);
}

// The cursor must already stand on a row. The name arrives with that row, since the enumeration
// query joins the localized text, so no second lookup is made.
void CCategory::LoadCurrentRow() {
  auto& row = m_categoryCursor.Rows();
  m_categoryId = row.m_id.value;
  m_categoryNumber = DecryptValue<LONG>(*row.m_pCrypto, row.m_number.value);
  m_categoryName = DecryptText(*row.m_pCrypto, row.m_name.value);
}

void CFileTypesImpl::LoadCurrentRow() {
  auto& row = m_fileTypeCursor.Rows();
  // Row ids are stored in plain form; the name and content type are encrypted.
  m_fileTypeId = row.m_id.value;
  m_fileTypeName = DecryptText(*row.m_pCrypto, row.m_name.value);
  m_fileTypeContentType = DecryptValue<LONG>(*row.m_pCrypto, row.m_contentType.value);
}

void CExtensionImpl::LoadCurrentRow(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  auto& row = m_extensionCursor.Rows();
  m_extensionId = row.m_id.value;
  m_extensionFileTypeId = row.m_idFileType.value;
  m_extensionName = DecryptText(crypto, row.m_extension.value);
  CStringW unused;
  // An extension has one text, so the description goes into the name slot. The id 0 fills the
  // other slot and its result is dropped.
  LoadLocalizedTexts(m_extensionDescription, unused, row.m_idString.value, 0, session, crypto);
}

void CServicePortsImpl::LoadCurrentRow(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  auto& row = m_portCursor.Rows();
  m_portId = row.m_id.value;
  m_port = DecryptValue<LONG>(crypto, row.m_port.value);
  // Needs the session as well as the cursor, because the row holds just the ids of its two texts.
  LoadLocalizedTexts(m_portName, m_portDescription, row.m_idName.value, row.m_idDescription.value, session, crypto);
}

void CGroup::LoadCurrentRow() {
  auto& row = m_groupCursor.Rows();
  m_groupId = row.m_id.value;
  m_groupName = DecryptText(*row.m_pCrypto, row.m_name.value);
  // A plain id that links the group to its policy.
  m_groupPolicyId = row.m_idPolicy.value;
}

void CUser::LoadCurrentRow() {
  auto& row = m_userCursor.Rows();
  m_userId = row.m_id.value;
  m_userName = DecryptText(*row.m_pCrypto, row.m_name.value);
  m_userGroupId = row.m_idGroup.value;
  // The SID is kept as decrypted text and is not parsed here.
  m_userSid = DecryptText(*row.m_pCrypto, row.m_sid.value);
}

// Returns the object to having no policy. The id of 0 is what the checks for ids below 1 in the
// Policy methods catch.
void CPolicy::Clear() {
  m_policyId = 0;
  m_newPolicy = false;
  m_policyGuid = GUID_NULL;
  m_basePolicyGuid = GUID_NULL;
  m_policyCursor.Close();
  m_idActionKnown = 0;
  m_idActionUnknown = 0;
  m_idActionIndefinite = 0;
  m_standard = 0;
  m_denyBanner = 0;
  // Cookies and post queries start as allowed, unlike the other flags, which start at 0.
  m_allowCookies = 1;
  m_postQuery = 1;
  m_standbyMode = 0;
  m_standbyTime = 0;
  m_policyName.clear();
  m_policyDescription.clear();
}

void CPolicy::LoadCurrentRow(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  LoadRow(m_policyCursor.Rows(), session, crypto);
}

// Assigns the members one after another, and each decryption can throw, so a failure leaves a mix
// of two policies. PolicyNext saves the members beforehand for this reason.
void CPolicy::LoadRow(const CPolicyAccessor& row, Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto) {
  m_policyId = row.m_field1.value;
  m_policyGuid = GuidOf(crypto, row.m_field18.value);
  m_basePolicyGuid = GuidOf(crypto, row.m_field19.value);
  // The three action ids are plain numbers, matching the direct assignments in PolicyPutParams.
  m_idActionKnown = row.m_field2.value;
  m_idActionUnknown = row.m_field3.value;
  m_idActionIndefinite = row.m_field9.value;
  m_standard = DecryptValue<LONG>(crypto, row.m_field8.value);
  m_denyBanner = DecryptValue<LONG>(crypto, row.m_field6.value);
  m_allowCookies = DecryptValue<LONG>(crypto, row.m_field7.value);
  m_postQuery = DecryptValue<LONG>(crypto, row.m_field11.value);
  // The type has to match the SHORT that PolicyPutStandbyMode encrypts.
  m_standbyMode = DecryptValue<SHORT>(crypto, row.m_field20.value);
  m_standbyTime = DecryptValue<DATE>(crypto, row.m_field21.value);
  // Field4 and Field5 are string ids, so this step queries the database again and can fail even
  // when the row itself was readable.
  LoadLocalizedTexts(m_policyName, m_policyDescription, row.m_field4.value, row.m_field5.value, session, crypto);
}

}  // namespace Qub::Manager
