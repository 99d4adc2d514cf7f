// Readers and writers of single properties of a policy row and of the
// settings row, for the property methods of the management API.
//
// Each helper builds its own record set on `session` with `crypto`, frees
// it on every path and catches the server's three error families itself:
// a database or COM error returns its HRESULT, a cipher error E_FAIL, each
// after one unforced error entry through `log` (may be null). A policy id
// below 1 returns E_FAIL at once, with nothing run or reported. A policy
// or settings row that is not there gives E_FAIL and one entry. A null out
// pointer or cipher context gives E_POINTER. Out values are written only
// on success; a BSTR out value is a new string that the caller frees.
// Writers run one UPDATE in the caller's transaction, if any, and open
// none. One thread at a time per session, context and writer.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/types.h"
#include "schema/settings_row.h"
#include "support/column_crypto.h"
#include "support/data_source.h"
#include "support/event_log.h"

// Flags read as VARIANT_TRUE when the stored integer is not 0; written as
// 1 for any VARIANT_BOOL other than VARIANT_FALSE, else 0.
HRESULT ReadPolicyViewHtmlInfo(VARIANT_BOOL* value, LONG idPolicy, Qub::OLEDB::OLEDBSession& session,
                               CColumnCrypto* crypto, Qub::CEventLog* log);
HRESULT ReadPolicyPostQuery(VARIANT_BOOL* value, LONG idPolicy, Qub::OLEDB::OLEDBSession& session,
                            CColumnCrypto* crypto, Qub::CEventLog* log);
HRESULT ReadPolicyProcessingURL(VARIANT_BOOL* value, LONG idPolicy, Qub::OLEDB::OLEDBSession& session,
                                CColumnCrypto* crypto, Qub::CEventLog* log);
HRESULT ReadPolicyDynamicFiltration(LONG* value, LONG idPolicy, Qub::OLEDB::OLEDBSession& session,
                                    CColumnCrypto* crypto, Qub::CEventLog* log);
HRESULT ReadPolicyContentFiltering(VARIANT_BOOL* value, LONG idPolicy, Qub::OLEDB::OLEDBSession& session,
                                   CColumnCrypto* crypto, Qub::CEventLog* log);
// The text readers give an empty, non-null BSTR for an empty column.
HRESULT ReadPolicyTextOnBlockPage(BSTR* value, LONG idPolicy, Qub::OLEDB::OLEDBSession& session,
                                  CColumnCrypto* crypto, Qub::CEventLog* log);
HRESULT ReadPolicyUrlRedirect(BSTR* value, LONG idPolicy, Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto,
                              Qub::CEventLog* log);
HRESULT ReadPolicyStealthMode(VARIANT_BOOL* value, LONG idPolicy, Qub::OLEDB::OLEDBSession& session,
                              CColumnCrypto* crypto, Qub::CEventLog* log);

HRESULT WritePolicyProcessingURL(VARIANT_BOOL value, LONG idPolicy, Qub::OLEDB::OLEDBSession& session,
                                 CColumnCrypto* crypto, Qub::CEventLog* log);
HRESULT WritePolicyDynamicFiltration(LONG value, LONG idPolicy, Qub::OLEDB::OLEDBSession& session,
                                     CColumnCrypto* crypto, Qub::CEventLog* log);
HRESULT WritePolicyContentFiltering(VARIANT_BOOL value, LONG idPolicy, Qub::OLEDB::OLEDBSession& session,
                                    CColumnCrypto* crypto, Qub::CEventLog* log);
// The text writers store the BSTR's characters up to its first NUL (a null
// BSTR is the empty text), cut to 2047 characters for the block-page text
// and to 511 for the redirect URL.
HRESULT WritePolicyTextOnBlockPage(BSTR value, LONG idPolicy, Qub::OLEDB::OLEDBSession& session,
                                   CColumnCrypto* crypto, Qub::CEventLog* log);
HRESULT WritePolicyUrlRedirect(BSTR value, LONG idPolicy, Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto,
                               Qub::CEventLog* log);
HRESULT WritePolicyStealthMode(VARIANT_BOOL value, LONG idPolicy, Qub::OLEDB::OLEDBSession& session,
                               CColumnCrypto* crypto, Qub::CEventLog* log);

HRESULT WriteSettingsDebugLog(VARIANT_BOOL value, Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto,
                              Qub::CEventLog* log);
// Stores the low 16 bits of `value`.
HRESULT WriteSettingsIdentificationMode(UserIdentificationModes value, Qub::OLEDB::OLEDBSession& session,
                                        CColumnCrypto* crypto, Qub::CEventLog* log);
HRESULT WriteSettingsSafeSearchRedirect(VARIANT_BOOL value, Qub::OLEDB::OLEDBSession& session, CColumnCrypto* crypto,
                                        Qub::CEventLog* log);
