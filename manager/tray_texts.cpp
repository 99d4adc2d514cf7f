/*
 * Keeps the tray wording in one constant table and finds a text by a linear search on its id, so
 * gaps and the order of entries do not matter. Each Russian text must have the id after its
 * English one, because TrayTextFor adds 1: 110 becomes 111. Placeholders such as ?POLICY are
 * matched exactly by the tray methods, so renaming one means changing both languages and the
 * caller's list.
 */
#include "manager/tray_texts.h"

namespace Qub::Manager {

namespace {

struct TrayTextEntry {
  // Must be unique, since the search stops at the first match.
  UINT id;
  // Points to a string literal, so callers may keep it and must not free it.
  const char16_t* text;
};

// "\n" is one line feed. The "В" that starts the second line of 121 is the
// Cyrillic capital letter (U+0412), as the product has always shown it.
constexpr TrayTextEntry kTrayTexts[] = {
    {107, u"Policy: ?POLICY\nAction for categories: ?ACTKNOWN\nAction for unknown addresses: ?ACTUNKNOWN\nAccess to "
          u"cookies: ?COOKIES\n\n"},
    {108, u"Политика: ?POLICY\nДействие для категорий: ?ACTKNOWN\nДействие для неизвестных адресов: ?ACTUNKNOWN\n"
          u"Доступ к cookies: ?COOKIES\n\n"},
    {110, u"Yes"},
    {111, u"Да"},
    {112, u"No"},
    {113, u"Нет"},
    {115, u"Amount of the unblocked addresses: ?UNBLOCKED\nAmount of the blocked addresses: ?BLOCKED\nTraffic (in "
          u"byte): ?TRAFFIC\nAmount term: ?TERMS"},
    {116, u"Количество разблокированных ссылок: ?UNBLOCKED\nКоличество заблокированных ссылок: ?BLOCKED\nОбъём "
          u"траффика (в байтах): ?TRAFFIC\nКоличество терминов:  ?TERMS"},
    {117, u"Data for current user are not found"},
    {118, u"Пользователю не назначена политика\nНеобходимо добавить пользователя в группу с установленной политикой"},
    {121, u"Unblocked: ?UNBLOCKED\n\u0412locked: ?BLOCKED\nTraffic: ?TRAFFIC"},
    {122, u"Разблокировано: ?UNBLOCKED\nЗаблокировано: ?BLOCKED\nТраффик: ?TRAFFIC"},
    {125, u"User is not fixed policy \nActs policy by default\n\n"},
    {126, u"Пользователю не назначена политика \nДействует политика по умолчанию\n\n"},
};

}  // namespace

const char16_t* TrayText(UINT id) {
  for (const TrayTextEntry& entry : kTrayTexts) {
    if (entry.id == id) return entry.text;
  }
  // Reached for ids in the gaps, such as 109 or 114.
  return nullptr;
}

}  // namespace Qub::Manager
