// The vocabulary of policy documents shared by their reader and writer: the
// attributes of the Windows switches, the words of the standby modes and
// access kinds, and the value forms.
#pragma once

#include <string>

#include "platform/com/atlstr.h"
#include "platform/com/guid.h"
#include "platform/com/types.h"
#include "restrictions/user_policy_switches.h"

namespace Qub::Manager::PolicyXml {

// The `policy` attribute of each Windows switch, in the order of
// Qub::Restrictions::UserSwitch (the order the writer puts them in).
inline constexpr const char16_t* kSwitchAttributes[Qub::Restrictions::kUserSwitchCount] = {
    u"blocktskman", u"blockregedt", u"blockctrlpan", u"blockrunprog", u"blocksearch", u"blocknet",
};

// "online" 0, "standby" 1, "shutdown" 2: the word of a stored mode (any
// other value "online") and the mode of a word (anything else 0).
const char16_t* StandbyModeWord(SHORT mode);
SHORT StandbyModeOf(const CStringW& word);

// Process access kinds: "allow" 0, "allblock" 1, "networkblock" 2.
// Device access kinds: "allow" 0, "allblock" 1, "onlyoneblock" 2.
const char16_t* ProcessAccessWord(SHORT access);
const char16_t* DeviceAccessWord(SHORT access);
SHORT ProcessAccessOf(const CStringW& word);
SHORT DeviceAccessOf(const CStringW& word);

// Exactly "true" is true, exactly "false" false, anything else `fallback`.
bool ParseXmlBool(const CStringW& text, bool fallback);

// The leading decimal integer of `text`: leading white space skipped, an
// optional sign, digits up to the first other character; no digits give
// 0; values beyond 32 bits are clamped to LONG's limits (categorisation::
// WtoI).
LONG ParseXmlInt(const CStringW& text);

// A braced GUID text (hexadecimal digits of either case); GUID_NULL for
// text that does not parse.
GUID ParseXmlGuid(const CStringW& text);

}  // namespace Qub::Manager::PolicyXml
