// The OLE DB consumer subset that the server's record sets use, served by
// our own provider over SQLite: data source, session, local transactions,
// commands with parameters, and rowsets with bound columns, row changes and
// deferred updates. Objects follow COM rules (reference counts, QueryInterface,
// HRESULTs); a failing call leaves an error object with IErrorRecords on the
// calling thread, and every object answers ISupportErrorInfo.
#pragma once

#include "platform/com/activation.h"
#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"
#include "platform/oledb/error_records.h"

// ---- Scalar types ----------------------------------------------------------

using DBTYPE = WORD;
using DBSTATUS = DWORD;
using DBLENGTH = ULONGLONG;
using DBBYTEOFFSET = ULONGLONG;
using DBORDINAL = ULONGLONG;
using DBCOUNTITEM = ULONGLONG;
using DBROWCOUNT = LONGLONG;
using DBROWOFFSET = LONGLONG;
using DBREFCOUNT = ULONG;
using DBPART = DWORD;
using DBPARAMIO = DWORD;
using DBACCESSORFLAGS = DWORD;
using DBBINDSTATUS = DWORD;
using DBROWSTATUS = DWORD;
using DBROWOPTIONS = DWORD;
using DBPROPID = DWORD;
using DBPROPOPTIONS = DWORD;
using DBPROPSTATUS = DWORD;
using DB_UPARAMS = ULONGLONG;
using ISOLEVEL = LONG;
using HROW = ULONG_PTR;
using HACCESSOR = ULONG_PTR;
using HCHAPTER = ULONG_PTR;

inline constexpr HCHAPTER DB_NULL_HCHAPTER = 0;
inline constexpr HROW DB_NULL_HROW = 0;
inline constexpr HACCESSOR DB_NULL_HACCESSOR = 0;
inline constexpr DBROWCOUNT DB_COUNTUNAVAILABLE = -1;

// Column and parameter types.
inline constexpr DBTYPE DBTYPE_EMPTY = 0;
inline constexpr DBTYPE DBTYPE_NULL = 1;
inline constexpr DBTYPE DBTYPE_I2 = 2;
inline constexpr DBTYPE DBTYPE_I4 = 3;
inline constexpr DBTYPE DBTYPE_R8 = 5;
inline constexpr DBTYPE DBTYPE_VARIANT = 12;
inline constexpr DBTYPE DBTYPE_I8 = 20;
inline constexpr DBTYPE DBTYPE_STR = 129;
inline constexpr DBTYPE DBTYPE_WSTR = 130;

// Column status.
inline constexpr DBSTATUS DBSTATUS_S_OK = 0;
inline constexpr DBSTATUS DBSTATUS_E_BADACCESSOR = 1;
inline constexpr DBSTATUS DBSTATUS_E_CANTCONVERTVALUE = 2;
inline constexpr DBSTATUS DBSTATUS_S_ISNULL = 3;
inline constexpr DBSTATUS DBSTATUS_S_TRUNCATED = 4;
inline constexpr DBSTATUS DBSTATUS_E_DATAOVERFLOW = 6;
inline constexpr DBSTATUS DBSTATUS_E_BADSTATUS = 12;
inline constexpr DBSTATUS DBSTATUS_S_IGNORE = 15;

// Binding parts, parameter directions and accessor kinds.
inline constexpr DBPART DBPART_VALUE = 0x1;
inline constexpr DBPART DBPART_LENGTH = 0x2;
inline constexpr DBPART DBPART_STATUS = 0x4;
inline constexpr DBPARAMIO DBPARAMIO_NOTPARAM = 0;
inline constexpr DBPARAMIO DBPARAMIO_INPUT = 0x1;
inline constexpr DBACCESSORFLAGS DBACCESSOR_ROWDATA = 0x2;
inline constexpr DBACCESSORFLAGS DBACCESSOR_PARAMETERDATA = 0x4;
inline constexpr DBBINDSTATUS DBBINDSTATUS_OK = 0;
inline constexpr DBBINDSTATUS DBBINDSTATUS_BADORDINAL = 1;
inline constexpr DBBINDSTATUS DBBINDSTATUS_UNSUPPORTEDCONVERSION = 2;
inline constexpr DBROWSTATUS DBROWSTATUS_S_OK = 0;

// Transactions.
inline constexpr ISOLEVEL ISOLATIONLEVEL_READUNCOMMITTED = 0x100;
inline constexpr ISOLEVEL ISOLATIONLEVEL_READCOMMITTED = 0x1000;
inline constexpr ISOLEVEL ISOLATIONLEVEL_REPEATABLEREAD = 0x10000;
inline constexpr ISOLEVEL ISOLATIONLEVEL_SERIALIZABLE = 0x100000;
inline constexpr DWORD XACTTC_SYNC = 2;

// Properties.
inline constexpr DBPROPOPTIONS DBPROPOPTIONS_REQUIRED = 0;
inline constexpr DBPROPOPTIONS DBPROPOPTIONS_OPTIONAL = 1;
inline constexpr DBPROPSTATUS DBPROPSTATUS_OK = 0;
inline constexpr DBPROPSTATUS DBPROPSTATUS_NOTSUPPORTED = 1;
inline constexpr DBPROPSTATUS DBPROPSTATUS_NOTSET = 8;

inline constexpr DBPROPID DBPROP_CANFETCHBACKWARDS = 0x12;
inline constexpr DBPROPID DBPROP_CANSCROLLBACKWARDS = 0x15;
inline constexpr DBPROPID DBPROP_DBMSNAME = 0x28;
inline constexpr DBPROPID DBPROP_DBMSVER = 0x29;
inline constexpr DBPROPID DBPROP_QUICKRESTART = 0x63;
inline constexpr DBPROPID DBPROP_UPDATABILITY = 0x75;
inline constexpr DBPROPID DBPROP_USERNAME = 0x76;
inline constexpr DBPROPID DBPROP_IColumnsInfo = 0x7A;
inline constexpr DBPROPID DBPROP_IRowsetChange = 0x7F;
inline constexpr DBPROPID DBPROP_IRowsetInfo = 0x81;
inline constexpr DBPROPID DBPROP_IRowsetLocate = 0x82;
inline constexpr DBPROPID DBPROP_IRowsetUpdate = 0x86;
inline constexpr DBPROPID DBPROP_ISupportErrorInfo = 0x87;
inline constexpr LONG DBPROPVAL_UP_CHANGE = 0x1;
inline constexpr LONG DBPROPVAL_UP_DELETE = 0x2;
inline constexpr LONG DBPROPVAL_UP_INSERT = 0x4;

inline constexpr GUID DBPROPSET_ROWSET = MakeGuid("c8b522be-5cf3-11ce-ade5-00aa0044773d");
inline constexpr GUID DBPROPSET_DATASOURCEINFO = MakeGuid("c8b522bb-5cf3-11ce-ade5-00aa0044773d");
inline constexpr GUID DBGUID_DEFAULT = MakeGuid("c8b521fb-5cf3-11ce-ade5-00aa0044773d");
inline constexpr GUID DBGUID_SQL = MakeGuid("c8b522d7-5cf3-11ce-ade5-00aa0044773d");

// Class contexts of data-source creation: CLSCTX_INPROC_SERVER, as
// activation declares it.

// ---- Structures ------------------------------------------------------------

struct DBBINDING {
  DBORDINAL iOrdinal = 0;  // 1 is the first column or parameter
  DBBYTEOFFSET obValue = 0;
  DBBYTEOFFSET obLength = 0;
  DBBYTEOFFSET obStatus = 0;
  DBPART dwPart = 0;
  DBPARAMIO eParamIO = DBPARAMIO_NOTPARAM;
  DBLENGTH cbMaxLen = 0;  // bytes of the value buffer, for STR and WSTR the terminator included
  DBTYPE wType = DBTYPE_EMPTY;
};

struct DBPARAMS {
  void* pData;
  DB_UPARAMS cParamSets;
  HACCESSOR hAccessor;
};

struct DBPROP {
  DBPROPID dwPropertyID;
  DBPROPOPTIONS dwOptions;
  DBPROPSTATUS dwStatus;
  VARIANT vValue;
};

struct DBPROPSET {
  DBPROP* rgProperties;
  ULONG cProperties;
  GUID guidPropertySet;
};

struct DBPROPIDSET {
  DBPROPID* rgPropertyIDs;
  ULONG cPropertyIDs;
  GUID guidPropertySet;
};

struct DBCOLUMNINFO {
  LPOLESTR pwszName;  // points into the strings buffer of GetColumnInfo
  DBORDINAL iOrdinal;
  DBTYPE wType;        // DBTYPE_I8, DBTYPE_R8, DBTYPE_WSTR, or DBTYPE_VARIANT when undeclared
  DBLENGTH ulColumnSize;
};

struct BOID {
  BYTE rgb[16];
};

// ---- Interfaces ------------------------------------------------------------

struct IDBInitialize : IUnknown {
  // Opens the database named by the connection string. The file must exist;
  // it is never created.
  virtual HRESULT Initialize() = 0;
  virtual HRESULT Uninitialize() = 0;
};
KALVEX_DECLARE_UUID(IDBInitialize, "0c733a8b-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_IDBInitialize = uuidof<IDBInitialize>();

struct IDBProperties : IUnknown {
  // Returns one DBPROPSET per requested set, allocated with CoTaskMemAlloc
  // (the caller frees each set's array, the set array, and clears the values).
  virtual HRESULT GetProperties(ULONG cPropertyIDSets, const DBPROPIDSET rgPropertyIDSets[],
                                ULONG* pcPropertySets, DBPROPSET** prgPropertySets) = 0;
};
KALVEX_DECLARE_UUID(IDBProperties, "0c733a8a-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_IDBProperties = uuidof<IDBProperties>();

struct IDBCreateSession : IUnknown {
  virtual HRESULT CreateSession(IUnknown* outer, REFIID riid, IUnknown** session) = 0;
};
KALVEX_DECLARE_UUID(IDBCreateSession, "0c733a5d-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_IDBCreateSession = uuidof<IDBCreateSession>();

// The session's own interface; record sets create their commands through it.
struct IOpenRowset : IUnknown {};
KALVEX_DECLARE_UUID(IOpenRowset, "0c733a69-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_IOpenRowset = uuidof<IOpenRowset>();

struct IDBCreateCommand : IUnknown {
  virtual HRESULT CreateCommand(IUnknown* outer, REFIID riid, IUnknown** command) = 0;
};
KALVEX_DECLARE_UUID(IDBCreateCommand, "0c733a1d-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_IDBCreateCommand = uuidof<IDBCreateCommand>();

struct ITransactionOptions;

struct ITransaction : IUnknown {
  virtual HRESULT Commit(BOOL retaining, DWORD grfTC, DWORD grfRM) = 0;
  virtual HRESULT Abort(BOID* reason, BOOL retaining, BOOL async) = 0;
};
KALVEX_DECLARE_UUID(ITransaction, "0fb15084-af41-11ce-bd2b-204c4f4f5020");
inline constexpr IID IID_ITransaction = uuidof<ITransaction>();

struct ITransactionLocal : ITransaction {
  // Starts a write transaction; it waits up to the busy time-out of the
  // connection string for other writers.
  virtual HRESULT StartTransaction(ISOLEVEL isoLevel, ULONG isoFlags, ITransactionOptions* options,
                                   ULONG* transactionLevel) = 0;
};
KALVEX_DECLARE_UUID(ITransactionLocal, "0c733a5f-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_ITransactionLocal = uuidof<ITransactionLocal>();

struct ICommand : IUnknown {
  // Runs the command text. A statement that returns columns gives a rowset
  // (all its rows are read at once, so it holds no lock afterwards); any
  // other statement gives none (*rowset null) and its count of changed rows.
  virtual HRESULT Execute(IUnknown* outer, REFIID riid, DBPARAMS* params, DBROWCOUNT* rowsAffected,
                          IUnknown** rowset) = 0;
};
KALVEX_DECLARE_UUID(ICommand, "0c733a63-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_ICommand = uuidof<ICommand>();

struct ICommandText : ICommand {
  virtual HRESULT SetCommandText(REFGUID dialect, LPCOLESTR text) = 0;
};
KALVEX_DECLARE_UUID(ICommandText, "0c733a27-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_ICommandText = uuidof<ICommandText>();

struct ICommandProperties : IUnknown {
  virtual HRESULT SetProperties(ULONG cPropertySets, DBPROPSET rgPropertySets[]) = 0;
};
KALVEX_DECLARE_UUID(ICommandProperties, "0c733a79-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_ICommandProperties = uuidof<ICommandProperties>();

struct IAccessor : IUnknown {
  // Parameter accessors live on commands, row accessors on rowsets.
  virtual HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM cBindings, const DBBINDING rgBindings[],
                                 DBLENGTH cbRowSize, HACCESSOR* accessor, DBBINDSTATUS rgStatus[]) = 0;
  virtual HRESULT ReleaseAccessor(HACCESSOR accessor, DBREFCOUNT* refCount) = 0;
};
KALVEX_DECLARE_UUID(IAccessor, "0c733a8c-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_IAccessor = uuidof<IAccessor>();

struct IRowset : IUnknown {
  // Forward fetch only. *rows may point to the caller's array of cRows
  // handles; when it is null an array is allocated with CoTaskMemAlloc.
  virtual HRESULT GetNextRows(HCHAPTER chapter, DBROWOFFSET skip, DBROWCOUNT cRows, DBCOUNTITEM* obtained,
                              HROW** rows) = 0;
  virtual HRESULT GetData(HROW row, HACCESSOR accessor, void* data) = 0;
  virtual HRESULT ReleaseRows(DBCOUNTITEM cRows, const HROW rghRows[], DBROWOPTIONS rgOptions[],
                              DBREFCOUNT rgRefCounts[], DBROWSTATUS rgStatus[]) = 0;
  virtual HRESULT RestartPosition(HCHAPTER chapter) = 0;
};
KALVEX_DECLARE_UUID(IRowset, "0c733a7c-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_IRowset = uuidof<IRowset>();

struct IRowsetChange : IUnknown {
  // Writes the bound columns whose status is not DBSTATUS_S_IGNORE into the
  // row; DBSTATUS_S_ISNULL writes NULL.
  virtual HRESULT SetData(HROW row, HACCESSOR accessor, void* data) = 0;
  // Inserts a row from the bound columns whose status is not ignored.
  virtual HRESULT InsertRow(HCHAPTER chapter, HACCESSOR accessor, void* data, HROW* row) = 0;
};
KALVEX_DECLARE_UUID(IRowsetChange, "0c733a05-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_IRowsetChange = uuidof<IRowsetChange>();

struct IRowsetUpdate : IUnknown {
  // Transmits every pending insert and change, all or none. Only cRows 0
  // (all rows) is supported; the out arguments may be null.
  virtual HRESULT Update(HCHAPTER chapter, DBCOUNTITEM cRows, const HROW rghRows[], DBCOUNTITEM* pcRows,
                         HROW** prgRows, DBROWSTATUS** prgRowStatus) = 0;
};
KALVEX_DECLARE_UUID(IRowsetUpdate, "0c733a6d-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_IRowsetUpdate = uuidof<IRowsetUpdate>();

struct IColumnsInfo : IUnknown {
  // The columns of the rowset, in a CoTaskMemAlloc array; their names in one
  // CoTaskMemAlloc buffer. The caller frees both.
  virtual HRESULT GetColumnInfo(DBORDINAL* pcColumns, DBCOLUMNINFO** prgInfo, OLECHAR** ppStringsBuffer) = 0;
};
KALVEX_DECLARE_UUID(IColumnsInfo, "0c733a11-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_IColumnsInfo = uuidof<IColumnsInfo>();

struct IDataInitialize : IUnknown {
  // A new, uninitialised data source for the connection string.
  virtual HRESULT GetDataSource(IUnknown* outer, DWORD clsCtx, LPCOLESTR initString, REFIID riid,
                                IUnknown** dataSource) = 0;
};
KALVEX_DECLARE_UUID(IDataInitialize, "2206ccb1-19c1-11d1-89e0-00c04fd7a829");
inline constexpr IID IID_IDataInitialize = uuidof<IDataInitialize>();
inline constexpr CLSID CLSID_MSDAINITIALIZE = MakeGuid("2206cdb0-19c1-11d1-89e0-00c04fd7a829");

// The data-initialisation service: the stand-in for creating
// CLSID_MSDAINITIALIZE. Data sources made by one service object share their
// pools of connections with no other.
HRESULT CreateDataInitialize(IDataInitialize** out);
