#include "filter/check_allow_sql.h"

#include "support/column_crypto.h"

// The statement itself arrives with the filtering engine; until then the
// objects that prepare it at creation have nothing to prepare.
void InitCheckAllowSql(CColumnCrypto&) {}
