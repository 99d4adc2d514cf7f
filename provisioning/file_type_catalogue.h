// The catalogue of file types and extensions of a new database, written by
// IDBInit::InitGroup: five file types (USysTable19), each with its
// content-type code and its name in both languages, and 27 extensions
// (USysTable20), each bound to one of them with its description in both
// languages. Every type and every extension gets string ids of its own,
// also where texts repeat.
//
// The routines run on the caller's session inside the caller's transaction
// and open none; they throw Qub::OLEDB::ExceptionDB and Qub::ExceptionCrypto.
#pragma once

#include "support/column_crypto.h"
#include "support/data_source.h"

namespace Qub::Provisioning {

// True when neither USysTable19 nor USysTable20 holds a row.
bool FileTypeCatalogueIsEmpty(Qub::OLEDB::OLEDBSession& session);

// Writes the five file types, then the 27 extensions, in catalogue order,
// with `crypto`. A failure midway leaves rows that only the caller's abort
// takes back.
void WriteFileTypeCatalogue(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto);

}  // namespace Qub::Provisioning
