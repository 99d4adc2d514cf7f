/*
 * Translates between the numbers stored for modes and access kinds and the words of a policy
 * document, and reads document text into booleans, integers and GUIDs. Unrecognised text raises no
 * error but gives a default, so callers cannot tell it from a genuine default.
 */
#include "provisioning/policy_xml.h"

#include "categorisation/text_numbers.h"
#include "platform/com/guid.h"

namespace Qub::Manager::PolicyXml {

namespace {
constexpr const char16_t* kAllow = u"allow";
constexpr const char16_t* kAllBlock = u"allblock";
constexpr const char16_t* kNetworkBlock = u"networkblock";
constexpr const char16_t* kOnlyOneBlock = u"onlyoneblock";
}  // namespace

const char16_t* StandbyModeWord(SHORT mode) {
  return mode == 1 ? u"standby" : mode == 2 ? u"shutdown" : u"online";
}

SHORT StandbyModeOf(const CStringW& word) {
  return word == u"standby" ? 1 : word == u"shutdown" ? 2 : 0;
}

const char16_t* ProcessAccessWord(SHORT access) {
  return access == 1 ? kAllBlock : access == 2 ? kNetworkBlock : kAllow;
}

const char16_t* DeviceAccessWord(SHORT access) {
  return access == 1 ? kAllBlock : access == 2 ? kOnlyOneBlock : kAllow;
}

// The device word "onlyoneblock" is unknown here and gives 0, not 2.
SHORT ProcessAccessOf(const CStringW& word) {
  return word == kAllBlock ? 1 : word == kNetworkBlock ? 2 : 0;
}

SHORT DeviceAccessOf(const CStringW& word) {
  return word == kAllBlock ? 1 : word == kOnlyOneBlock ? 2 : 0;
}

bool ParseXmlBool(const CStringW& text, bool fallback) {
  if (text == u"true") return true;
  if (text == u"false") return false;
  return fallback;
}

LONG ParseXmlInt(const CStringW& text) { return categorisation::WtoI(text); }

// 32 digits, four hyphens and two braces make 38 characters. The size test comes first because
// front() and back() need a non-empty text.
GUID ParseXmlGuid(const CStringW& text) {
  // The identifier parser takes braces only.
  if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return GUID_NULL;
  GUID guid = GUID_NULL;
  if (FAILED(IIDFromString(text.c_str(), &guid))) return GUID_NULL;
  return guid;
}

}  // namespace Qub::Manager::PolicyXml
