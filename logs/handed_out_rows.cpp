/*
 * Keeps a few bounds, none of which covers another, and turns them into the tail of a mark's WHERE
 * clause. Adding a bound drops those it makes redundant, and the condition joins the rest with OR.
 * A separate flag tells "no read yet" from "reads that gave nothing".
 */
#include "logs/handed_out_rows.h"

#include <algorithm>

#include "schema/statement_text.h"
#include "support/conversions.h"

namespace Qub::Logs {

bool HandedOutRows::Bound::Covers(const Bound& other) const {
  const bool later = time > other.time || (time == other.time && lastId >= other.lastId);
  return later && maxId >= other.maxId;
}

void HandedOutRows::Add(double time, LONG lastId, LONG maxId) {
  m_bounds.reserve(kMaxBounds);  // the one step that may throw, before any change
  m_read = true;
  const Bound bound{time, lastId, maxId};
  for (const Bound& kept : m_bounds) {
    if (kept.Covers(bound)) return;
  }
  // With (5.0, 10, 20) kept, a new (6.0, 3, 25) replaces it, but (6.0, 3, 15) joins it, since its
  // highest id is lower.
  m_bounds.erase(std::remove_if(m_bounds.begin(), m_bounds.end(), [&](const Bound& kept) { return bound.Covers(kept); }),
                 m_bounds.end());
  // Bounds stay in order of arrival, so the front is the oldest.
  if (m_bounds.size() == kMaxBounds) m_bounds.erase(m_bounds.begin());
  m_bounds.push_back(bound);
}

CStringW HandedOutRows::Condition(const char16_t* timeColumn) const {
  if (!m_read) return CStringW();
  if (m_bounds.empty()) return u" AND 0";
  const CStringW column(timeColumn);
  CStringW condition = u" AND (";
  for (std::size_t i = 0; i < m_bounds.size(); ++i) {
    const Bound& b = m_bounds[i];
    // 17 digits give the stored double back exactly.
    const CStringW time = DoubleToString(b.time, 17);
    if (i > 0) condition += u" OR ";
    condition += u"(Field1<=" + Schema::Decimal(b.maxId) + u" AND (" + column + u"<" + time + u" OR (" + column +
                 u"=" + time + u" AND Field1<=" + Schema::Decimal(b.lastId) + u")))";
  }
  condition += u")";
  return condition;
}

}  // namespace Qub::Logs
