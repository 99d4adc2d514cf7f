// Reading the connection string of a data source: the outer OLE DB pairs
// (key=value; a value in double quotes takes "" for a quote) and, inside the
// "Extended Properties" value, the ODBC pairs (a value in braces takes }} for
// a closing brace). Keys are compared without regard to letter case.
#pragma once

#include <optional>
#include <string>

namespace platform::oledb {

struct ConnectionOptions {
  std::string path;        // UTF-8 path of the database file, exactly as given
  int busyTimeoutMs = 0;   // "Timeout"
  std::string syncPragma;  // "SyncPragma", upper case; empty when not given
};

// The options of `text`, or nothing when the text is malformed (unbalanced
// quote or brace, a pair without '=') or names no database.
std::optional<ConnectionOptions> ParseConnectionString(const std::u16string& text);

}  // namespace platform::oledb
