// What the URL check keeps in a keyed context from one call to the next: a
// session of its own on the object's data source and the statements the
// check runs, each prepared once on it and run again with new values.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "filter/change_counter.h"
#include "filter/decision.h"
#include "support/data_source.h"
#include "support/kept_command.h"

namespace filter {

class CheckStatements {
 public:
  // Opens the session. Throws Qub::OLEDB::ExceptionDB when it cannot.
  explicit CheckStatements(Qub::OLEDB::OLEDBDataSource& source);
  CheckStatements(const CheckStatements&) = delete;
  CheckStatements& operator=(const CheckStatements&) = delete;

  // The decision statement (BoundCheckAllowSql) for a list of `domains`
  // domains: prepared the first time and kept, for lists of up to
  // kKeptLengths domains; a longer list's statement is prepared for the
  // call and kept only until the next such call, so that odd hosts never
  // pile up statements. Throws Qub::OLEDB::ExceptionDB.
  Qub::OLEDB::CKeptCommand& Decision(size_t domains);

  // The statement of `text` kept in `slot` (below kLookups): prepared at
  // its first use. Each slot holds one text for the life of the object.
  // Throws Qub::OLEDB::ExceptionDB.
  static constexpr size_t kLookups = 8;
  // The slot of the lists' exact step (filter/local_list.cpp); the
  // decision's lookups take the slots below it.
  static constexpr size_t kListEntrySlot = kLookups - 1;
  Qub::OLEDB::CKeptCommand& Lookup(size_t slot, const char16_t* text);

  // One read transaction: BEGIN, then COMMIT or ROLLBACK. Throw
  // Qub::OLEDB::ExceptionDB.
  void Begin() { Run(m_begin, u"BEGIN"); }
  void Commit() { Run(m_commit, u"COMMIT"); }
  void Rollback() { Run(m_rollback, u"ROLLBACK"); }

  Qub::OLEDB::OLEDBSession session;
  ChangeCounterReader counter{session};
  DecisionMemo memo;
  // The object's index as this context last took it (DecisionIndexKeeper::Current).
  std::shared_ptr<const DecisionIndex> index;
  std::uint64_t indexVersion = 0;
  // Buffers of the check, kept from one call to the next so that an
  // ordinary check allocates none of them: the SID's cipher text, the
  // host, its domain items (views into the host or into the copies),
  // their keys and their entries in the index.
  CStringW sidCipher;
  CStringW host;
  std::vector<std::u16string_view> domains;
  std::deque<CStringW> domainCopies;
  std::string keys;
  std::vector<const DecisionIndex::Entry*> entries;

 private:
  void Run(std::unique_ptr<Qub::OLEDB::CKeptCommand>& command, const char16_t* text);

  std::unique_ptr<Qub::OLEDB::CKeptCommand> m_begin, m_commit, m_rollback;
  std::array<std::unique_ptr<Qub::OLEDB::CKeptCommand>, kLookups> m_lookups;
  static constexpr size_t kKeptLengths = 16;
  struct ByLength {
    std::array<std::unique_ptr<Qub::OLEDB::CKeptCommand>, kKeptLengths> kept;  // by the length of the list
    std::unique_ptr<Qub::OLEDB::CKeptCommand> longer;  // the last list longer than those
    size_t longerLength = 0;
    // The place of the statement for `domains` domains; empty when it has
    // to be prepared.
    std::unique_ptr<Qub::OLEDB::CKeptCommand>& For(size_t domains);
  };

  ByLength m_decisions;
};

// The reads of one check (or one index build) in one read transaction of
// its statements: one snapshot of the file, and the read lock taken once.
// Ended before anything writes; rolled back when the scope ends without
// End (an error).
class ReadSnapshot {
 public:
  explicit ReadSnapshot(CheckStatements& statements) : m_statements(statements) {
    m_statements.Begin();
    m_open = true;
  }
  ~ReadSnapshot() {
    if (!m_open) return;
    try {
      m_statements.Rollback();
    } catch (...) {
      // The check drops its session after an error; the pool rolls back
      // what a session hands back open.
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  void End() {
    if (!m_open) return;
    m_open = false;
    m_statements.Commit();
  }

 private:
  CheckStatements& m_statements;
  bool m_open = false;
};

}  // namespace filter
