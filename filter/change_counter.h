// The change counter of the database file: one row of USysChangeCounter,
// raised by triggers at every insert, update and delete of the tables that
// the URL decision and the list matching read (lists, cache and links,
// users, groups, default policy, policies, actions, policy categories,
// categories), by any connection of any process. Whatever a check keeps
// between calls is kept under the counter it read first, so that the next
// committed change voids it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/oledb/commit_watch.h"
#include "support/column_crypto.h"
#include "support/data_source.h"

namespace Qub::OLEDB {
class CKeptCommand;
}

namespace filter {

// The statements that add the counter, its row and its triggers, as the
// shipped schema holds them.
std::vector<std::u16string> ChangeCounterDdl();

// Adds what ChangeCounterDdl() adds to a file that lacks any of it, in one
// transaction on `session`. True when the file holds the counter, its row
// and every trigger; false when some of it is missing and cannot be added
// (a file this process may not change, a writer holding the file): nothing
// may be kept between checks then. Throws nothing.
bool EnsureChangeCounter(Qub::OLEDB::OLEDBSession& session);

// Brings the list rows (USysTable17.Field2) of a file written before the
// one stored form (Qub::StoredListUrlForm, filter/list_url.h) into it, in
// one transaction on `session`, and marks the file (USysListForm) so that
// this runs once per file. A row whose text is not in stored form gets it;
// where rows of one policy, list type and time window meet in one stored
// text, the oldest row (least Field1) is kept with that text and the others
// go; rows that meet no changed row stay as they are, duplicates included.
// Rows that do not decrypt, and texts that have no stored form (empty or
// refused), stay as they are; when no row decrypts (keys that are not the
// file's), nothing is changed or marked. True but for a failed write; false,
// with the error's text in `error` and nothing changed, when they could
// not be rewritten (a file this process may not change, a writer holding
// it): checks then read the rows as they are. Throws nothing.
bool UpgradeListRows(Qub::OLEDB::OLEDBSession& session, CColumnCrypto& crypto, CStringW& error);

// The counter of all counted changes, and of the list changes alone (the
// lists are counted in both). Doubles: exact far beyond any count.
struct ChangeCount {
  double all = -1;
  double lists = -1;
};

// Reads the counter into `value`. False when it cannot be read. Throws
// nothing.
bool ReadChangeCounter(Qub::OLEDB::OLEDBSession& session, ChangeCount& value);

// ReadChangeCounter with its statement prepared at the first read and kept
// for the next ones on the same session. One thread at a time.
class ChangeCounterReader {
 public:
  explicit ChangeCounterReader(Qub::OLEDB::OLEDBSession& session);
  ~ChangeCounterReader();
  ChangeCounterReader(const ChangeCounterReader&) = delete;
  ChangeCounterReader& operator=(const ChangeCounterReader&) = delete;
  // As ReadChangeCounter. Throws nothing.
  bool Read(ChangeCount& value);
  // The file's commit mark now (platform::oledb::CommitWatch::Read): false
  // when it cannot tell. Throws nothing.
  bool Mark(platform::oledb::CommitMark& mark);

 private:
  Qub::OLEDB::OLEDBSession& m_session;
  std::unique_ptr<Qub::OLEDB::CKeptCommand> m_command;
  std::unique_ptr<platform::oledb::CommitWatch> m_watch;
  bool m_unwatched = false;  // the watch cannot be made on this session
};

// Counter reads shared by the concurrent checks of one Filter object. A
// check takes a ticket when it begins; a read takes a newer one before its
// read transaction begins and is published when it ends, with the file's
// commit mark read before that transaction began. A check may use a
// published read whose ticket is newer than its own: a read that began
// after the check began, and so sees every change committed before it. It
// may also use one whose mark equals the mark it reads itself now, after
// it began: nothing was committed since that read began, so the read holds
// every change committed before now. Otherwise, of the checks that wait,
// one reads at a time on its own session and the others take its read when
// it began after them. Thread-safe.
class SharedCounterReads {
 public:
  // The ticket of a check that begins now.
  std::uint64_t Ticket() const noexcept { return m_clock.load(); }
  // A counter read that began after the check of `ticket` began, into
  // `value`: one another check published, or one made now with `reader`
  // (the calling check's own). False when it cannot be read. Throws
  // nothing.
  bool Read(std::uint64_t ticket, ChangeCounterReader& reader, ChangeCount& value);

 private:
  // The last published read: its ticket (0 for none), its counts, and the
  // mark read before it began, when there was one.
  struct Published {
    std::uint64_t ticket = 0;
    ChangeCount count;
    bool marked = false;
    platform::oledb::CommitMark mark;
  };
  Published LoadPublished() const noexcept;
  void Publish(std::uint64_t ticket, const ChangeCount& count, const platform::oledb::CommitMark* mark) noexcept;

  std::atomic<std::uint64_t> m_clock{0};
  std::mutex m_reading;  // held by the read that will be published
  // A sequence lock over the ones below: odd while they change.
  std::atomic<std::uint64_t> m_sequence{0};
  std::atomic<std::uint64_t> m_ticket{0};
  std::atomic<double> m_all{-1};
  std::atomic<double> m_lists{-1};
  std::atomic<bool> m_marked{false};
  std::array<std::atomic<std::uint32_t>, platform::oledb::CommitMark::kWords> m_mark{};
};

}  // namespace filter
