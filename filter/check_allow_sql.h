// The URL decision statement: prepared once per process from its template
// with the encrypted constants, then filled per check.
#pragma once

class CColumnCrypto;

// Prepares the process-wide decision statement with `crypto`'s keys when it
// is not prepared for them yet; does nothing otherwise. Throws
// Qub::ExceptionCrypto when a constant cannot be encrypted (nothing is kept
// then). Thread-safe.
void InitCheckAllowSql(CColumnCrypto& crypto);
