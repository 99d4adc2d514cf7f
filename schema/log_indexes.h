// The indexes of the log readers: the unsent rows of the URL log and of the
// term log in the order their not-sent readers hand them out (sent flag,
// time, then row id), so that a read and a mark find them without scanning
// the whole log.
#pragma once

#include <string>
#include <vector>

#include "support/data_source.h"

namespace Qub::Schema {

// The statements that add them, as the shipped schema holds them.
std::vector<std::u16string> LogIndexDdl();

// Adds what LogIndexDdl() adds to a file that lacks any of it (a file made
// before the schema held the indexes), in one transaction on
// `session`. True when the file holds both indexes; false when they are
// missing and cannot be added (a file this process may not change, a
// writer holding the file): the readers work as before, only slower.
// Throws nothing.
bool EnsureLogIndexes(Qub::OLEDB::OLEDBSession& session);

}  // namespace Qub::Schema
