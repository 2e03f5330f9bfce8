#include "spoke/pull.h"

#include <sqlite3.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <optional>
#include <vector>
#include <utility>

#include "core/clock.h"
#include "core/disk_space.h"
#include "core/errors.h"
#include "core/events.h"
#include "core/log_room.h"
#include "core/network_config.h"
#include "core/search_index.h"
#include "core/temp_dir.h"
#include "core/users.h"
#include "link/envelope_receiver.h"
#include "link/pull_turn.h"
#include "spoke/machine_id.h"
#include "spoke/probe.h"
#include "spoke/pull_guards.h"
#include "spoke/reapply.h"
#include "spoke/reload_room.h"
#include "spoke/recorded_changes.h"
#include "spoke/snapshot_reader.h"

namespace kestrova {

namespace {

// The transfer's bounds: connecting as any request to the hub; the first
// byte as long as the hub may keep the pull waiting for its turn, and then
// some (kPullFirstByte); then a low-speed limit, so a large clinic's
// snapshot can arrive on a slow link but a hub that drips never holds the
// spoke; and a ceiling on time and size, so a hub that never ends cannot
// exhaust it. No real clinic's answer comes near the size (one nine times
// the bench clinic is 1.2 GB); the answer's bytes, kept on disk as they
// arrive, and all that the reload writes and folds must also fit the disk
// with kDeskRoom to spare (answer_limit, and the reload's own checks).
constexpr std::chrono::seconds kPullConnect{10};
constexpr long kLowSpeedBytes = 1024;
constexpr std::chrono::seconds kLowSpeedWindow{30};
// The low-speed rule also counts before the answer begins, so it too must
// outlast the hub's wait for a turn.
static_assert(kPullTurnWait < kLowSpeedWindow);
constexpr std::chrono::minutes kLongestPull{10};
constexpr uint64_t kLargestAnswer = uint64_t{16} << 30;

// users: failed_attempts and lockout_until.
constexpr size_t kFailedAttempts = 6;
constexpr size_t kLockoutUntil = 7;

std::string insert_sql(const SyncTableDef& def) {
  std::string cols, params;
  for (size_t c = 0; c < def.columns.size(); ++c) {
    if (c) {
      cols += ", ";
      params += ", ";
    }
    cols += def.columns[c].name;
    params += "?" + std::to_string(c + 1);
  }
  return std::string("INSERT INTO ") + def.member + " (" + cols + ") VALUES (" + params + ")";
}

// Binds each member straight into its table's insert as the snapshot is
// read and runs it at the record's end: nothing of the snapshot is kept
// beyond its text, and SQLite reuses each parameter's buffer row to row.
class Inserter : public SyncSink {
 public:
  // `desk`: the accounts before the reload. A local lockout must survive
  // the pull: each user keeps the larger of the local and the hub's
  // counters. The hub's lockout is held to a lock's length from `now`, as
  // sign-in holds the desk's, or one set far ahead by a clock that ran
  // ahead would come back with every pull and never end here.
  // `folder`: the data folder, whose disk keeps kDeskRoom free while the
  // rows go in; `file` the bytes the live file took when the reload began,
  // of `page`-byte pages; `looks` what the reload keeps free beside the
  // desk's room for the writes up to its next look (the pull's room's).
  Inserter(Db& db, const AccountKeys& desk, int64_t now, std::filesystem::path folder, uint64_t file,
           uint64_t page, uint64_t looks)
      : db_(db),
        desk_(desk),
        now_(now),
        folder_(std::move(folder)),
        file_(file),
        page_size_(page),
        looks_(looks),
        page_count_(db, "PRAGMA page_count") {
    for (const auto& def : sync_tables()) inserts_.emplace_back(db, insert_sql(def));
  }

  // Where the reload stopped for want of room: the free space seen and the
  // file's pages then. The rows after it are only read, and reckoned.
  struct Stop {
    uint64_t free = 0;
    uint64_t pages = 0;
  };
  std::optional<Stop> stopped;

  // Whether the disk still has room for the reload to go on: the desk's
  // room, the file's growth so far once the log is folded in, the pages
  // the cache holds unwritten and what the rows may write before the next
  // look. Otherwise the reload stops here, before it takes more.
  bool room_for_more() {
    if (stopped) return false;
    uint64_t free = free_disk_space(folder_);
    if (free == UINT64_MAX) return true;
    page_count_.reset();
    page_count_.step();
    uint64_t pages = static_cast<uint64_t>(page_count_.int64(0));
    if (free >= kDeskRoom + growth(pages) + looks_) return true;
    stopped = Stop{free, pages};
    rest_.emplace(db_);
    return false;
  }
  // The most pages the rows read after the stop take.
  uint64_t rest_pages() const { return rest_ ? rest_->pages() : 0; }
  // What a file of `pages` pages adds to the live file once the log is
  // folded in.
  uint64_t growth(uint64_t pages) const { return pages * page_size_ > file_ ? pages * page_size_ - file_ : 0; }

  std::string failure;  // the database's message when a row was refused
  std::vector<RecordedAnswer> recorded;  // the hub's recorded_changes, when it sent them

  void begin_record(size_t table) override {
    recorded_ = table == kRecordedChangesList;
    if (recorded_) {
      recorded.emplace_back();
      return;
    }
    st_ = inserts_[table].handle();
    users_ = table == 0;
    if (rest_) rest_->begin(table);
  }
  void text(size_t column, std::string_view value) override {
    if (recorded_) {
      RecordedAnswer& r = recorded.back();
      (column == 0 ? r.change_id : column == 1 ? r.method.emplace() : r.path.emplace()) = value;
      return;
    }
    if (rest_) return rest_->text(column, value.size());
    if (users_ && column == 0) user_id_ = value;
    bytes_ += value.size();
    sqlite3_bind_text(st_, static_cast<int>(column + 1), value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
  }
  void integer(size_t column, int64_t value) override {
    if (recorded_) {
      recorded.back().status = value;
      return;
    }
    if (rest_) return rest_->integer(column, value);
    if (users_ && column == kFailedAttempts) failed_ = value;
    if (users_ && column == kLockoutUntil) until_ = value;
    sqlite3_bind_int64(st_, static_cast<int>(column + 1), value);
  }
  void real(size_t column, double value) override {
    if (recorded_) return;
    if (rest_) return rest_->real(column);
    sqlite3_bind_double(st_, static_cast<int>(column + 1), value);
  }
  void null(size_t column) override {
    if (recorded_) return;
    if (rest_) return rest_->null(column);
    sqlite3_bind_null(st_, static_cast<int>(column + 1));
  }

  bool end_record(size_t) override {
    if (recorded_) return true;
    // After a refused row the rest is only read: a fault further on in the
    // text still answers as the text's own. After a stop for room it is
    // read to learn the room it would take.
    if (!failure.empty()) return true;
    if (rest_) {
      rest_->end();
      return true;
    }
    if (users_) {
      until_ = lockout_end(until_, now_);
      sqlite3_bind_int64(st_, kLockoutUntil + 1, until_);
      auto it = desk_.find(user_id_);
      if (it != desk_.end()) {
        sqlite3_bind_int64(st_, kFailedAttempts + 1, std::max(failed_, it->second.failed_attempts));
        sqlite3_bind_int64(st_, kLockoutUntil + 1, std::max(until_, it->second.lockout_until));
      }
    }
    int rc = sqlite3_step(st_);
    if (rc != SQLITE_DONE) failure = db_.errmsg();
    sqlite3_reset(st_);
    // The log grows as the rows go in: the reload stops while the disk
    // still keeps the desk's room (its commit checks the rest exactly).
    if (++rows_ % kReloadLookRows == 0 || bytes_ >= look_at_) {
      look_at_ = bytes_ + kReloadLookBytes;
      room_for_more();
    }
    return true;
  }

 private:
  Db& db_;
  const AccountKeys& desk_;
  int64_t now_;
  std::filesystem::path folder_;
  uint64_t file_, page_size_, looks_;
  Stmt page_count_;
  std::optional<RowPages> rest_;
  uint64_t rows_ = 0, bytes_ = 0, look_at_ = kReloadLookBytes;
  std::vector<Stmt> inserts_;
  sqlite3_stmt* st_ = nullptr;
  bool users_ = false;
  bool recorded_ = false;
  std::string user_id_;
  int64_t failed_ = 0, until_ = 0;
};

// An answer that could not be kept, read or opened: BadInput when it is
// not an envelope (or its bytes could not be kept), else it did not
// decrypt.
Status answer_failure(const Status& failed) {
  bool unreadable = failed.kind == ErrorKind::BadInput;
  return Status::fail((unreadable ? "Failed to parse response: " : "Failed to decrypt response: ") + failed.error);
}

// Where the answer is kept as it arrives: beside the database (the data
// folder, which has room for the clinic), else the temporary folder.
std::filesystem::path answer_folder(const SharedDb& db) {
  std::filesystem::path folder = db.path().parent_path();
  return folder.empty() ? temp_dir() : folder;
}

// How a pull says the disk cannot take it.
std::string no_room_text(const NoRoom& e) {
  return "the answer is larger than the disk can keep (" + room_figures(e.free, e.needed) + ")";
}

// How every room refusal of a pull answers.
Status refused(const NoRoom& e) { return Status::fail("Failed to parse response: " + no_room_text(e)); }

// The room a pull whose answer text is `text` bytes needs from its start
// on a desk whose clinic tables take `old_pages` pages of `page` bytes: a
// bound that holds
// whatever the clinic's shape (the kept file holds a byte for every two
// digits of the text, and the snapshot about as many).
uint64_t pull_needed(const ActRoom& room, uint64_t text, uint64_t old_pages, uint64_t page) {
  uint64_t kept = (text + 1) / 2;
  return room.needed(pull_peak_bound(room, kept, kept, old_pages, page));
}

// The pages the clinic's tables and their indexes take in the live file:
// what the reload's deletes overwrite, each into the log.
uint64_t clinic_pages(Db& db) {
  nlohmann::json tables = nlohmann::json::array();
  for (const auto& def : sync_tables()) tables.push_back(def.member);
  Stmt st(db,
          "SELECT coalesce(sum(pgsize), 0) / (SELECT page_size FROM pragma_page_size) FROM dbstat WHERE aggregate = 1 "
          "AND name IN (SELECT name FROM sqlite_master WHERE tbl_name IN (SELECT value FROM json_each(?1)))");
  st.bind(1, tables.dump());
  st.first_row();
  return static_cast<uint64_t>(st.int64(0));
}

// The most answer text a pull keeps: kLargestAnswer, or the most whose
// kept bytes the disk held when the pull began with kDeskRoom to spare.
// Only what is sure is refused before the reload: how large the clinic's
// file comes out is known only as its rows go in, and the reload's own
// checks, exact, take every pull the disk really holds and refuse the
// rest. A small clinic's answer fits a nearly full disk.
uint64_t answer_limit(const ActRoom& room) {
  uint64_t spare = room_left(room.free(), kDeskRoom);
  return spare >= kLargestAnswer / 2 ? kLargestAnswer : 2 * spare;
}

// One transaction: children deleted first, then the snapshot read in one
// pass as it is decrypted from the kept answer, and its rows inserted as
// they are read, in the order it lists them
// (the hub lists parents first; with foreign keys off the order changes
// nothing), then the named changes the hub has recorded settled (they are
// in the snapshot), then the desk's other unsent changes applied again on
// top, so its own work never vanishes from its view, never counts twice
// and never holds the pull back. Nothing
// is committed unless the whole text read and every row went in: a text
// that does not read answers "Failed to parse SyncData: " with the reading
// error, even past a row the database refused, and a refused row otherwise
// answers the database's message. A disk that cannot keep the desk's room
// beside the rows' log, or the file's growth when it is folded in, answers
// as an answer too large for it (commit_with_room). The statements
// themselves throw DbError with the database's message. On success
// `changed` names the accounts whose sign-ins end (see changed_accounts).
Status reload(SharedDb& shared, Db& db, OpenedText& snapshot, const std::vector<UnsentChange>& named,
              std::set<std::string> own_password_changes, std::vector<std::string>& changed, const ActRoom& room,
              uint64_t text) {
  Txn txn(db);
  AccountKeys before = account_keys(db);
  const std::filesystem::path folder = answer_folder(shared);
  const uint64_t page = static_cast<uint64_t>(one_int(db, "PRAGMA page_size"));
  Inserter inserter(db, before, unix_seconds().value_or(0), folder, desk_files(shared.path()).file, page,
                    room.looks());
  auto refusal = [&](uint64_t needed) {
    return refused(NoRoom(room.what(), room.free(), needed));
  };
  // The deletes overwrite the old clinic's pages, each into the log, before
  // any row goes in: the disk is looked at first (the file's used pages
  // as a quick bound, then the clinic's own).
  {
    uint64_t free = free_disk_space(folder);
    auto fits = [&](uint64_t pages) {
      return free == UINT64_MAX || free >= kDeskRoom + log_for_pages(pages, page) + room.looks();
    };
    uint64_t used = static_cast<uint64_t>(one_int(db, "PRAGMA page_count") - one_int(db, "PRAGMA freelist_count"));
    if (!fits(used)) {
      uint64_t old_pages = clinic_pages(db);
      if (!fits(old_pages)) return refusal(pull_needed(room, text, old_pages, page));
    }
  }
  const auto& defs = sync_tables();
  // The pickers' search index takes only the rows whose entry changed.
  SearchReload search(db);
  for (auto it = defs.rbegin(); it != defs.rend(); ++it) db.exec(std::string("DELETE FROM ") + it->member);
  Status read = read_sync_data_alongside([&] { return snapshot.next(); }, &inserter);
  if (!snapshot.status()) return answer_failure(snapshot.status());
  if (!read) return Status::fail("Failed to parse SyncData: " + read.error);
  if (!inserter.failure.empty()) return Status::fail(inserter.failure);
  // What comes after the rows writes too: looked at before it.
  inserter.room_for_more();
  if (inserter.stopped) {
    // What the reload took until it stopped, and for the rows it had not
    // put in, their log and the file's growth at their most.
    uint64_t rest = inserter.rest_pages();
    uint64_t still = log_for_pages(rest, page) + inserter.growth(inserter.stopped->pages + rest) + kDeskRoom;
    return refusal(room.needed_at(inserter.stopped->free, still));
  }
  own_password_changes.merge(settle_recorded_changes(db, named, inserter.recorded));
  reapply_unsent_changes(db, before);
  search.finish();
  changed = changed_accounts(before, account_keys(db), own_password_changes);
  try {
    commit_with_room(shared, db, txn, kDeskRoom, room.what(), &room);
  } catch (const NoRoom& e) {
    return refused(e);
  }
  return Status::ok();
}

// The pull's request sealed with its binding: "{}", or the unsent change
// ids it names.
Result<SealedRequest> seal_pull_request(const NetworkConfig& config, const std::vector<UnsentChange>& named) {
  return seal_request(config.auth_token, request_binding("GET", "/sync/pull"), pull_request_text(named));
}

// Only the hub's answer to this very pull counts: a snapshot recorded
// earlier (and served again by whoever recorded it) would roll the desk
// back to it.
Status check_pull_answer(const HttpReply& reply, const NetworkConfig& config, const std::string& request_nonce,
                         const std::string& answer_nonce) {
  if (answer_bound(reply, config.auth_token, request_nonce, answer_nonce)) return Status::ok();
  return Status::fail(kHubNotProven, "Failed to decrypt response: the answer is not the hub's answer to this pull");
}

}  // namespace

HttpLimits pull_limits() {
  HttpLimits l;
  l.connect = kPullConnect;
  l.first_byte = kPullFirstByte;
  l.low_speed_bytes = kLowSpeedBytes;
  l.low_speed_time = kLowSpeedWindow;
  l.whole = kLongestPull;
  return l;
}

Status pull_from_hub(EventSink* events, SharedDb& shared, HttpClient& client, const ConsoleLine& print,
                     SessionMap* sessions, const std::set<std::string>& own_password_changes) {
  NetworkConfig config;
  std::string machine_id;
  std::vector<UnsentChange> named;
  uint64_t looks = 0;
  try {
    auto lock = shared.lock();
    config = load_network_config(lock.db());
    named = oldest_unsent_changes(lock.db());
    looks = cache_bytes(lock.db()) + kReloadLookMargin;
  } catch (const CmdError& e) {
    return Status::fail(e.what());
  } catch (const DbError& e) {
    return Status::fail(e.what());
  }
  if (!config.hub_ip) return Status::fail("Hub IP not configured");
  auto sealed = seal_pull_request(config, named);
  if (!sealed) return Status::fail("Encrypt error: " + sealed.error);
  try {
    auto lock = shared.lock();
    machine_id = get_machine_id(lock.db());
  } catch (const CmdError& e) {  // writes held at start-up
    return Status::fail(e.what());
  }

  // The answer is read as it arrives and its bytes kept on disk (as
  // ciphertext: nothing readable is left on disk, whatever happens); only
  // after it opened whole, tag and all, and is bound to this request is the
  // lock taken and the snapshot read, decrypted again as it is read.
  // The pull's room is reckoned from the disk as it was before the answer
  // began to arrive.
  std::filesystem::path folder = answer_folder(shared);
  ActRoom room(shared.path(), "the pull");
  const uint64_t limit = answer_limit(room);
  // The reload's looks keep the pages the cache may hold unwritten and
  // what the rows may write between two looks free beside the desk's
  // room: a room the pull names counts them too.
  room.keep_for_looks(looks);
  EnvelopeReceiver receiver(folder);
  bool first = true, over = false;
  uint64_t received = 0;
  std::optional<uint64_t> length;
  // An answer the disk cannot keep is read on but not kept, to learn the
  // room it would have needed; one past kLargestAnswer is cut off.
  HttpResult r = send_sealed(client, config, machine_id, "GET", "/sync/pull", sealed->envelope,
                             [&](long status, std::string_view piece) {
                               if (status < 200 || status > 299) return true;  // a refusal's body is not read
                               if (first) {
                                 first = false;
                                 length = client.announced_length();
                                 over = length && *length > limit;
                               }
                               received += piece.size();
                               over = over || received > limit;
                               if (received > kLargestAnswer || (length && *length > kLargestAnswer)) return false;
                               return over ? !length : receiver.feed(piece);
                             });
  if (over) {
    uint64_t text = std::max(received, length.value_or(0));
    if (text > kLargestAnswer) return Status::fail("Failed to parse response: the answer is larger than 16 GiB");
    // The desk's whole file taken as the clinic's pages the deletes
    // overwrite: no lock is taken for a refusal.
    return refused(NoRoom(room.what(), room.free(), pull_needed(room, text, room.held().file / 4096, 4096)));
  }
  if (!r) {
    if (!receiver.failure().empty()) return Status::fail("Failed to parse response: " + receiver.failure());
    if (r.status_seen >= 200 && r.status_seen <= 299) return Status::fail("Failed to parse response: " + r.error);
    return Status::fail("Network error: " + r.error);
  }
  if (!r->success()) {
    // A refusal the hub bound (a pull sealed at a time it found stale)
    // still tells its clock, for the next pull.
    answer_bound(*r, config.auth_token, sealed->nonce);
    return Status::fail("Hub returned error: " + status_text(r->status));
  }

  if (Status opened = receiver.open(config.auth_token); !opened) return answer_failure(opened);
  if (Status bound = check_pull_answer(*r, config, sealed->nonce, receiver.nonce()); !bound) return bound;
  OpenedText snapshot = receiver.plaintext(config.auth_token);

  std::vector<std::string> changed;
  std::optional<ClinicChange> change;
  std::optional<SharedDb::Lock> lock;
  try {
    lock.emplace(shared);
  } catch (const CmdError& e) {
    return Status::fail(e.what());
  }
  // Over once the sign-ins the reload ends are ended (see ClinicChange).
  change.emplace(sessions);
  {
    Db& db = lock->db();
    try {
      db.exec("PRAGMA foreign_keys = OFF");
    } catch (const DbError& e) {
      return Status::fail(e.what());
    }
    // The log the desk holds is folded in and emptied first, so the reload
    // writes it again from its start.
    give_log_back(shared, db);
    std::optional<std::string> failed;
    try {
      if (Status done = reload(shared, db, snapshot, named, own_password_changes, changed, room, received); !done)
        failed = std::move(done.error);
    } catch (const DbError& e) {
      failed = e.what();
    }
    // Taken or refused, the reload's log is folded in and emptied.
    give_log_back(shared, db);
    // On every way out, success or not, before the lock goes.
    ignore_failure<DbError>("the reload's outcome is the answer; a broken connection fails its next use too",
                            [&] { db.exec("PRAGMA foreign_keys = ON"); });
    if (failed) return Status::fail(*failed);
  }
  lock.reset();
  // A reset, demoted or deleted account signs out here too.
  if (sessions) end_sessions_of(*sessions, changed);
  change.reset();
  if (events) events->emit(kSyncComplete, nullptr);
  print("Successfully pulled data from Hub.");
  return Status::ok();
}

}  // namespace kestrova
