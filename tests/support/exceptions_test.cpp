/*
 * Checks the text that ExceptionDB gathers from the COM error object of the calling thread, then
 * the plain exception classes and the formatting of a _com_error. Small reference-counted fakes
 * supply the errors: Source gives a fixed answer about error support, Records serves a list of
 * error objects or fails. A test puts an error on the thread, builds the exception and compares
 * the whole dump. Building the exception takes the error off the thread, so it has to be set anew
 * for the next one.
 */
#include "support/exceptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <tuple>
#include <vector>

#include "platform/oledb/error_records.h"

namespace {

// A minimal reference-counted object answering a fixed set of interfaces.
template <class... Interfaces>
class TestObject : public Interfaces... {
 public:
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // With several interfaces there are several IUnknown bases, so the cast has to name a path. It
    // goes through the first interface each time, which gives the same IUnknown pointer on every
    // query, as COM identity demands. For other ids the fold below stops at the first match.
    if (riid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(static_cast<std::tuple_element_t<0, std::tuple<Interfaces...>>*>(this));
    } else {
      ((riid == uuidof<Interfaces>() ? (*object = static_cast<Interfaces*>(this), true) : false) || ...);
    }
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

 protected:
  // Virtual, so that deleting from this base in Release also destroys the members of the derived
  // class, such as the list in Records.
  virtual ~TestObject() = default;

 private:
  // Starts at one for the creator, which is why the tests take new objects with Attach; an
  // assignment would add a second reference and leak the object.
  std::atomic<ULONG> m_refs{1};
};

class Source final : public TestObject<ISupportErrorInfo> {
 public:
  explicit Source(HRESULT answer) : m_answer(answer) {}
  HRESULT InterfaceSupportsErrorInfo(REFIID) override { return m_answer; }

 private:
  HRESULT m_answer;
};

class Records final : public TestObject<IErrorInfo, IErrorRecords> {
 public:
  explicit Records(std::vector<CComPtr<IErrorInfo>> records, HRESULT countResult = S_OK)
      : m_records(std::move(records)), m_countResult(countResult) {}
  HRESULT GetGUID(GUID* g) override { return *g = GUID_NULL, S_OK; }
  HRESULT GetSource(BSTR* s) override { return *s = nullptr, S_OK; }
  HRESULT GetDescription(BSTR* s) override { return *s = nullptr, S_OK; }
  HRESULT GetHelpFile(BSTR* s) override { return *s = nullptr, S_OK; }
  HRESULT GetHelpContext(DWORD* c) override { return *c = 0, S_OK; }
  HRESULT GetRecordCount(ULONG* count) override {
    *count = static_cast<ULONG>(m_records.size());
    // The count is filled in even when the result is a failure, so a reader that ignored the
    // result would dump a row in the "count fails" case.
    return m_countResult;
  }
  HRESULT GetErrorInfo(ULONG index, LCID, IErrorInfo** info) override {
    // A null slot is counted but cannot be fetched, which is how a test makes a single record
    // fail.
    if (index >= m_records.size() || !m_records[index]) return E_FAIL;
    return m_records[index].CopyTo(info);
  }

 private:
  std::vector<CComPtr<IErrorInfo>> m_records;
  HRESULT m_countResult;
};

// Makes an error object by setting it on the thread and taking it back, which leaves the thread
// without one.
CComPtr<IErrorInfo> MakeRecord(const char16_t* source, const char16_t* description, REFGUID guid) {
  platform::com::SetThreadError(source, description, guid);
  CComPtr<IErrorInfo> info;
  GetErrorInfo(0, &info);
  return info;
}

void SetThreadObject(IUnknown* object) {
  CComPtr<IErrorInfo> info;
  object->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
  SetErrorInfo(0, info);
}

constexpr GUID kGuid = MakeGuid("0c733a8b-2a1c-11ce-ade5-00aa0044773d");

TEST(ExceptionDB, TextForms) {
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(u"No error occured", Qub::OLEDB::ExceptionDB(0).m_text);
  // The first line has the exception's own result, the second the result of the search for error
  // information, so the two codes differ.
  EXPECT_EQ(u"OLE DB Error Record dump for hr = 0x80040e14\n"
            u"No OLE DB Error Information found: hr = 0x80004005\n",
            Qub::OLEDB::ExceptionDB(DB_E_ERRORSINCOMMAND).m_text);

  // A source without ISupportErrorInfo: the failed query's result.
  CComPtr<IUnknown> plain;
  // The cast picks one of the two IUnknown bases of Records; without it the conversion would be
  // ambiguous.
  plain.Attach(static_cast<IErrorInfo*>(new Records({})));
  CComPtr<IUnknown> records;
  records.Attach(static_cast<IErrorInfo*>(new Records({})));
  CComPtr<ISupportErrorInfo> unsupported;
  unsupported.Attach(new Source(E_NOINTERFACE));
  EXPECT_EQ(u"OLE DB Error Record dump for hr = 0x80004005\n"
            u"No OLE DB Error Information found: hr = 0x80004002\n",
            Qub::OLEDB::ExceptionDB(E_FAIL, plain, IID_IUnknown).m_text);
  EXPECT_EQ(u"OLE DB Error Record dump for hr = 0x80004005\n"
            u"No OLE DB Error Information found: hr = 0x80004002\n",
            Qub::OLEDB::ExceptionDB(E_FAIL, unsupported, IID_IUnknown).m_text);
}

TEST(ExceptionDB, ErrorObjectWithoutRecordsIsOneRecord) {
  platform::com::SetThreadError(u"SQLite", u"near \"SELEC\": syntax error", kGuid);
  CComPtr<ISupportErrorInfo> source;
  source.Attach(new Source(S_FALSE));  // S_FALSE goes on to the thread's object
  const Qub::OLEDB::ExceptionDB e(DB_E_ERRORSINCOMMAND, source, IID_IUnknown);
  EXPECT_EQ(u"OLE DB Error Record dump for hr = 0x80040e14\n"
            u"Row #:    0 Source: \"SQLite\"\n"
            u"Description: \"near \"SELEC\": syntax error\"\n"
            u"Help File: \"(null)\" Help Context:    0 GUID: {0C733A8B-2A1C-11CE-ADE5-00AA0044773D}\n"
            u"OLE DB Error Record dump end\n",
            e.m_text);
  // S_FALSE means that the thread has no error object left: the exception consumed it.
  IErrorInfo* left = nullptr;
  EXPECT_EQ(S_FALSE, GetErrorInfo(0, &left));
}

TEST(ExceptionDB, RecordsAndTheirFailures) {
  struct Case {
    const char* name;
    std::vector<CComPtr<IErrorInfo>> records;
    HRESULT countResult;
    // A failed count gives the same dump as an empty list, while a failed record ends the dump
    // with the failure line in place of the end line.
    const char16_t* expected;
  };
  const Case cases[] = {
      {"two records",
       {MakeRecord(u"a", u"first", GUID_NULL), MakeRecord(u"b", u"second", GUID_NULL)},
       S_OK,
       u"OLE DB Error Record dump for hr = 0x80004005\n"
       u"Row #:    0 Source: \"a\"\nDescription: \"first\"\n"
       u"Help File: \"(null)\" Help Context:    0 GUID: {00000000-0000-0000-0000-000000000000}\n"
       u"Row #:    1 Source: \"b\"\nDescription: \"second\"\n"
       u"Help File: \"(null)\" Help Context:    0 GUID: {00000000-0000-0000-0000-000000000000}\n"
       u"OLE DB Error Record dump end\n"},
      {"no records", {}, S_OK,
       u"OLE DB Error Record dump for hr = 0x80004005\nOLE DB Error Record dump end\n"},
      {"count fails", {MakeRecord(u"a", u"first", GUID_NULL)}, E_UNEXPECTED,
       u"OLE DB Error Record dump for hr = 0x80004005\nOLE DB Error Record dump end\n"},
      {"record fails", {nullptr}, S_OK,
       u"OLE DB Error Record dump for hr = 0x80004005\n"
       u"OLE DB Error Record dump retrieval failed: hr = 0x80004005\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CComPtr<IUnknown> object;
    object.Attach(static_cast<IErrorInfo*>(new Records(c.records, c.countResult)));
    SetThreadObject(object);
    EXPECT_EQ(c.expected, Qub::OLEDB::ExceptionDB(E_FAIL).m_text);
  }
}

TEST(ExceptionDB, CopyHoldsTheSource) {
  CComPtr<ISupportErrorInfo> source;
  source.Attach(new Source(E_NOINTERFACE));
  Qub::OLEDB::ExceptionDB copy(S_OK);
  {
    // This exception is destroyed before the checks, so they see what the copy holds by itself.
    const Qub::OLEDB::ExceptionDB e(E_FAIL, source, IID_IErrorInfo);
    copy = e;
  }
  EXPECT_EQ(source.p, static_cast<IUnknown*>(copy.m_source));
  EXPECT_EQ(IID_IErrorInfo, copy.m_iid);
}

TEST(Exceptions, DistinctClassesShareTheBase) {
  try {
    // The cipher handler comes first, so it would catch this error if ExceptionSocket derived from
    // ExceptionCrypto.
    throw Qub::ExceptionSocket(10061);
  } catch (const Qub::ExceptionCrypto&) {
    FAIL() << "a cipher handler caught a socket error";
  } catch (const Qub::Exception& e) {
    EXPECT_TRUE(e.m_message.IsEmpty());
  }
  const Qub::ExceptionCrypto crypto(u"bad", -3);
  EXPECT_EQ(u"bad", crypto.m_message);
  EXPECT_EQ(-3, crypto.m_code);
}

TEST(FormatComError, LinesAndNulls) {
  CStringW text;
  FormatComError(text, _com_error(E_INVALIDARG));
  EXPECT_EQ(u"Cause an error!\nCode = 80070057\nCode meaning = The parameter is incorrect.\n"
            u"Source = null\nDescription = null\n",
            text);
  platform::com::SetThreadError(u"msxml", u"bad document");
  CComPtr<IErrorInfo> info;
  GetErrorInfo(0, &info);
  // Detach passes the reference to the _com_error, which releases it, and leaves info null for the
  // next GetErrorInfo. The meaning counts from 0x80040200, so 0x80040203 is number 3.
  FormatComError(text, _com_error(MakeHResult(0x80040203), info.Detach()));
  EXPECT_EQ(u"Cause an error!\nCode = 80040203\nCode meaning = IDispatch error #3\n"
            u"Source = msxml\nDescription = bad document\n",
            text);
  const std::u16string longText(3000, u'x');
  platform::com::SetThreadError(u"s", longText.c_str());
  GetErrorInfo(0, &info);
  FormatComError(text, _com_error(E_FAIL, info.Detach()));
  // The line is cut at 1023 characters: the 14 of "Description = " leave room for 1009 of the
  // 3000, and the closing line feed is lost.
  EXPECT_EQ(u"Description = " + std::u16string(1023 - 14, u'x'), text.substr(text.rfind(u"Description")));
}

}  // namespace
