// The texts of the tray client: templates of the policy and statistics
// texts and the words put into them, in English and Russian, under the ids
// of the module's string table. The table is read-only: any thread.
#pragma once

#include "platform/com/types.h"

namespace Qub::Manager {

// The ids: English first, Russian second of each pair.
enum TrayTextId : UINT {
  kPolicyTemplateEnglish = 107,
  kPolicyTemplateRussian = 108,
  kYesEnglish = 110,
  kYesRussian = 111,
  kNoEnglish = 112,
  kNoRussian = 113,
  kStatisticsEnglish = 115,
  kStatisticsRussian = 116,
  kNoUserEnglish = 117,
  kNoUserRussian = 118,
  kShortStatisticsEnglish = 121,
  kShortStatisticsRussian = 122,
  kDefaultPolicyNoteEnglish = 125,
  kDefaultPolicyNoteRussian = 126,
};

// The text of `id`, or null for an id the table does not hold.
const char16_t* TrayText(UINT id);

// The id of the English text `english` for `locality`: itself for
// locality 0, the Russian id after it for every other locality.
inline UINT TrayTextFor(LONG locality, TrayTextId english) { return locality == 0 ? english : english + 1; }

}  // namespace Qub::Manager
