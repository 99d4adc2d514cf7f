#include "filter/bound_statement.h"

#include "support/conversions.h"

namespace filter {

CStringW ParameterList(ULONG first, size_t count) {
  CStringW list;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) list += u',';
    list += u'?';
    list += Qub::IntToDecimalString(static_cast<LONG>(first + i));
  }
  return list;
}

}  // namespace filter
