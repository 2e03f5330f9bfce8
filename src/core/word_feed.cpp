#include "core/word_feed.h"

#include <sqlite3.h>

#include <exception>
#include <new>

#include "core/db.h"

namespace kestrova {

namespace {

constexpr const char* kPointerType = "kestrova_word_feed";
enum Column { kWord, kId, kFeed };

struct Cursor {
  sqlite3_vtab_cursor base;  // first: SQLite sees the struct as this
  WordFeed* feed = nullptr;
  bool eof = true;
  std::string_view word;
  int64_t id = 0, row = 0;
};

Cursor& of(sqlite3_vtab_cursor* cur) { return *reinterpret_cast<Cursor*>(cur); }

// Eponymous only: read, never created or written.
int connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(word TEXT, id INTEGER, feed HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  auto* table = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (!table) return SQLITE_NOMEM;
  *table = sqlite3_vtab{};
  *out = table;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* table) {
  sqlite3_free(table);
  return SQLITE_OK;
}

// Only a read given its feed: search_word_feed(?1).
int best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn != kFeed || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    if (!c.usable) return SQLITE_CONSTRAINT;
    info->aConstraintUsage[i].argvIndex = 1;
    info->aConstraintUsage[i].omit = 1;
    info->estimatedCost = 1;
    return SQLITE_OK;
  }
  return SQLITE_CONSTRAINT;
}

int open_cursor(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = new (std::nothrow) Cursor();
  if (!c) return SQLITE_NOMEM;
  *out = &c->base;
  return SQLITE_OK;
}

int close_cursor(sqlite3_vtab_cursor* cur) {
  delete &of(cur);
  return SQLITE_OK;
}

int next_row(sqlite3_vtab_cursor* cur) {
  Cursor& c = of(cur);
  // No exception may cross the engine's own frames (a spill file that
  // cannot be read): the statement fails with its text and code instead.
  try {
    c.eof = !c.feed || !c.feed->next(c.word, c.id);
  } catch (const std::exception& e) {
    sqlite3_free(cur->pVtab->zErrMsg);
    cur->pVtab->zErrMsg = sqlite3_mprintf("%s", e.what());
    const auto* db = dynamic_cast<const DbError*>(&e);
    return db && db->code != SQLITE_OK ? db->code : SQLITE_ERROR;
  }
  ++c.row;
  return SQLITE_OK;
}

int filter(sqlite3_vtab_cursor* cur, int, const char*, int argc, sqlite3_value** argv) {
  Cursor& c = of(cur);
  c.feed = argc > 0 ? static_cast<WordFeed*>(sqlite3_value_pointer(argv[0], kPointerType)) : nullptr;
  c.row = 0;
  return next_row(cur);
}

int eof(sqlite3_vtab_cursor* cur) { return of(cur).eof; }

int column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int i) {
  Cursor& c = of(cur);
  // The feed keeps the word until it is asked for the next row, by which
  // time the statement has taken this one.
  if (i == kWord) sqlite3_result_text(ctx, c.word.data(), static_cast<int>(c.word.size()), SQLITE_STATIC);
  else if (i == kId) sqlite3_result_int64(ctx, c.id);
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
  *out = of(cur).row;
  return SQLITE_OK;
}

sqlite3_module module() {
  sqlite3_module m{};
  m.xConnect = connect;  // no xCreate: eponymous only
  m.xBestIndex = best_index;
  m.xDisconnect = disconnect;
  m.xOpen = open_cursor;
  m.xClose = close_cursor;
  m.xFilter = filter;
  m.xNext = next_row;
  m.xEof = eof;
  m.xColumn = column;
  m.xRowid = rowid;
  return m;
}

const sqlite3_module kModule = module();

}  // namespace

int bind_word_feed(sqlite3_stmt* st, int index, WordFeed* feed) {
  return sqlite3_bind_pointer(st, index, feed, kPointerType, nullptr);
}

int add_word_feed(sqlite3* db) { return sqlite3_create_module_v2(db, "search_word_feed", &kModule, nullptr, nullptr); }

}  // namespace kestrova
