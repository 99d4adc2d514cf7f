/*
 * Turns a clock time in text into a fraction of a day, and a DATE's time back into text. Parsing
 * moves one cursor forward through helpers that take it by reference; once the pieces are read,
 * they are checked for range and combined.
 */
#include "platform/com/time_of_day.h"

#include <cstdio>

#include "platform/com/date.h"

namespace platform::com {
namespace {

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

void SkipSpace(const char16_t*& p) {
  while (IsSpace(*p)) ++p;
}

// One or two digits.
bool ReadNumber(const char16_t*& p, int& value) {
  if (!IsDigit(*p)) return false;
  value = *p++ - u'0';
  if (IsDigit(*p)) value = value * 10 + (*p++ - u'0');
  // A third digit fails the read, so "123:00" is refused rather than split after 12.
  return !IsDigit(*p);
}

// A date part: digits joined by one kind of separator, ended by white space.
void SkipDatePart(const char16_t*& p) {
  // Works on a copy of the cursor, so that text which proves to be no date, such as "12:30", is
  // still read from its start as hours.
  const char16_t* q = p;
  if (!IsDigit(*q)) return;
  while (IsDigit(*q)) ++q;
  const char16_t separator = *q;
  if (separator != u'/' && separator != u'-' && separator != u'.') return;
  while (*q == separator && IsDigit(q[1])) {
    ++q;
    while (IsDigit(*q)) ++q;
  }
  if (!IsSpace(*q)) return;
  p = q;
  SkipSpace(p);
}

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

}  // namespace

bool ParseTimeOfDay(const char16_t* text, DATE* time) {
  if (time == nullptr) return false;
  *time = 0.0;
  if (text == nullptr) return false;
  const char16_t* p = text;
  SkipSpace(p);
  SkipDatePart(p);
  int hours = 0, minutes = 0, seconds = 0;
  if (!ReadNumber(p, hours) || *p++ != u':' || !ReadNumber(p, minutes)) return false;
  if (*p == u':') {
    ++p;
    if (!ReadNumber(p, seconds)) return false;
  }
  SkipSpace(p);
  int meridiem = 0;  // 1 AM, 2 PM
  if ((Upper(p[0]) == u'A' || Upper(p[0]) == u'P') && Upper(p[1]) == u'M') {
    meridiem = Upper(p[0]) == u'A' ? 1 : 2;
    p += 2;
    SkipSpace(p);
  }
  if (*p != u'\0' || minutes > 59 || seconds > 59) return false;
  if (meridiem != 0) {
    if (hours < 1 || hours > 12) return false;
    // 12 wraps to 0 before the afternoon offset: 12 AM gives 0, 12 PM gives 12, and 6 PM gives 18,
    // stored as 64800 / 86400 = 0.75.
    hours = hours % 12 + (meridiem == 2 ? 12 : 0);
  } else if (hours > 23) {
    return false;
  }
  *time = (hours * 3600.0 + minutes * 60.0 + seconds) / 86400.0;
  return true;
}

std::u16string FormatTimeOfDay(DATE date) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(date, &st)) return u"Invalid DateTime";
  char text[32];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(st.wHour),
                static_cast<unsigned>(st.wMinute), static_cast<unsigned>(st.wSecond));
  // Three two-digit fields and two colons make eight ASCII characters, which widen one to one.
  return std::u16string(text, text + 8);
}

}  // namespace platform::com
