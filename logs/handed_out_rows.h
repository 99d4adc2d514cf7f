// What the not-sent reads of one Logs object handed out of one log, so that
// the object's mark covers those rows and no other.
//
// A not-sent read hands out the oldest unsent rows, by time and then row
// id, up to its capacity. Its bound is the last row it handed out in that
// order and the highest id among the rows handed out. A row still unsent
// within both bounds was handed out: the unsent rows the read left lie
// after its last row in that order, and rows stored after the read have
// higher ids than any row it could see (ids only grow, and writers commit
// one after another). Rows dated before the mark's date but stored after
// the read therefore stay unsent for the next read.
//
// Not thread-safe: the object's mutex guards it.
#pragma once

#include <vector>

#include "platform/com/atlstr.h"
#include "platform/com/types.h"

namespace Qub::Logs {

class HandedOutRows {
 public:
  // Notes a read whose last row in read order is (`time`, `lastId`) and
  // whose highest id is `maxId`. Throws std::bad_alloc, changing nothing,
  // only on its first call.
  void Add(double time, LONG lastId, LONG maxId);
  // Notes a read that handed out nothing.
  void AddEmpty() { m_read = true; }

  // The condition a mark adds to its statement, over the time column
  // `timeColumn` and the id column Field1: empty when the object has made
  // no not-sent read (the mark covers every unsent row older than its
  // date), otherwise " AND (...)" selecting the rows within the bound of
  // some read since the object was made (" AND 0" when none handed out a
  // row). The bounds of at most kMaxBounds reads that no later read covers
  // are kept; an older one dropped leaves its rows unsent, so that they are
  // read again rather than lost.
  CStringW Condition(const char16_t* timeColumn) const;

  static constexpr std::size_t kMaxBounds = 8;

 private:
  struct Bound {
    double time;
    LONG lastId;
    LONG maxId;
    // Every row within `other` is within this bound too.
    bool Covers(const Bound& other) const;
  };
  std::vector<Bound> m_bounds;
  bool m_read = false;
};

}  // namespace Qub::Logs
