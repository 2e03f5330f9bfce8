// The pages a snapshot's rows take, reckoned from their values, against
// what the engine really makes of the same rows in a real file: never
// fewer (a refusal that names the reckoning must be enough), and not
// wildly more, for the clinic shapes that differ most.
#include "spoke/reload_room.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <random>

#include "core/schema.h"
#include "link/snapshot_tables.h"
#include "support/test_support.h"

namespace kestrova {
namespace {

// A plain search by member name; the index it gives serves both sync_tables() and RowPages::begin,
// and SIZE_MAX stands for no match.
size_t table_index(const char* name) {
  for (size_t t = 0; t < sync_tables().size(); ++t)
    if (std::string(sync_tables()[t].member) == name) return t;
  return SIZE_MAX;
}

// One row's values, in the snapshot's member order: text, an integer, a
// real or null.
struct Cell {
  // The kind decides which other field counts: text only for Text, integer only for Integer. A
  // Real cell carries no amount of its own.
  enum { Text, Integer, Real, Null } kind;
  std::string text;
  int64_t integer = 0;
};

struct Shape {
  const char* name;
  const char* table;
  int rows;
  // Takes the row number and the shape's shared generator, and must return its cells in the
  // table's column order, since they are bound by position.
  std::function<std::vector<Cell>(int, std::mt19937_64&)> row;
};

std::string uuid(std::mt19937_64& random) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    // A hyphen goes in before digits 8, 12, 16 and 20, which gives groups of 8-4-4-4-12 and 36
    // characters in all.
    if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
    s += hex[random() % 16];
  }
  return s;
}

Cell text(std::string s) { return {Cell::Text, std::move(s)}; }
Cell integer(int64_t v) { return {Cell::Integer, "", v}; }
Cell real() { return {Cell::Real, "", 0}; }
Cell null() { return {Cell::Null, "", 0}; }

TEST(RowPages, NeverFewerThanTheEngineFillsAndNotWildlyMore) {
  const std::vector<Shape> shapes = {
      {"small rows keyed by uuids", "pets", 30000,
       [](int, std::mt19937_64& r) {
         // Random keys arrive in no order, so inserts land all over a b-tree and split pages that
         // then stay partly empty. Braces evaluate left to right, so the draws keep a fixed order.
         return std::vector<Cell>{text(uuid(r)), text(uuid(r)), text("Rex"), text("Dog"), null()};
       }},
      {"owners keyed by uuids", "owners", 30000,
       [](int i, std::mt19937_64& r) {
         return std::vector<Cell>{text(uuid(r)), text("Owner " + std::to_string(i)),
                                  text("555-" + std::to_string(1000 + i % 9000)), integer(1700000000 + i)};
       }},
      {"many records of a few hundred bytes", "medical_records", 20000,
       [](int i, std::mt19937_64&) {
         char id[16], pet[16];
         std::snprintf(id, sizeof id, "KM-%08X", i);
         // 7919 shares no factor with 4000, so each run of 4000 rows visits every pet number once,
         // out of order, and 20000 rows give each pet five records. Row 1 gets 3919, written
         // KP-00000F4F.
         std::snprintf(pet, sizeof pet, "KP-%08X", (i * 7919) % 4000);
         return std::vector<Cell>{text(id), text(pet), text(std::string(400, 'a' + i % 26)),
                                  integer(1700000000 + i), text("[]")};
       }},
      {"long notes, spilt to overflow pages", "medical_records", 3000,
       [](int i, std::mt19937_64& r) {
         // Lengths run from 2000 up to at most 10999, so some notes fit in a 4096-byte page and
         // others cannot: row 0 has 2000 characters, row 100 has 5700.
         return std::vector<Cell>{text(uuid(r)), text(uuid(r)), text(std::string(2000 + (i * 37) % 9000, 'n')),
                                  integer(i), text("[]")};
       }},
      {"audit rows by their ids", "audit_logs", 20000,
       [](int i, std::mt19937_64&) {
         return std::vector<Cell>{integer(i + 1), text("U-000001"), text("create_owner"), text("KD-12345678"),
                                  text("Created owner " + std::to_string(i)), integer(1700000000 + i)};
       }},
      {"invoices with amounts", "invoices", 20000,
       [](int i, std::mt19937_64& r) {
         return std::vector<Cell>{text(uuid(r)), text(uuid(r)), real(), text("unpaid"), integer(i)};
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    test::TempDir dir;
    // A fresh file for each shape keeps one shape's pages out of the next one's count.
    Db db = Db::open(dir.path / "clinic.db");
    create_schema(db);
    db.exec("PRAGMA foreign_keys = OFF");  // as the reload runs
  db.exec("PRAGMA foreign_keys = OFF");  // as the reload runs
    const size_t t = table_index(shape.table);
    ASSERT_NE(t, SIZE_MAX);
    const auto& def = sync_tables()[t];
    std::string cols, params;
    for (size_t c = 0; c < def.columns.size(); ++c) {
      cols += std::string(c ? ", " : "") + def.columns[c].name;
      params += std::string(c ? ", " : "") + "?" + std::to_string(c + 1);
    }
    Stmt insert(db, std::string("INSERT INTO ") + def.member + " (" + cols + ") VALUES (" + params + ")");
    RowPages reckoned(db);
    // Taken after the schema is made, so the pages it already fills are not counted as made by the
    // rows.
    const int64_t before = one_int(db, "PRAGMA page_count");
    // The fixed seed gives the same rows on every run, so a failure can be repeated.
    std::mt19937_64 random(7);
    Txn txn(db);
    for (int i = 0; i < shape.rows; ++i) {
      std::vector<Cell> row = shape.row(i, random);
      insert.reset();
      reckoned.begin(t);
      for (size_t c = 0; c < row.size(); ++c) {
        // Parameters count from 1, while the reckoning takes columns from 0.
        int at = static_cast<int>(c + 1);
        switch (row[c].kind) {
          case Cell::Text:
            insert.bind(at, row[c].text);
            // Only the length goes to the reckoning, never the characters.
            reckoned.text(c, row[c].text.size());
            break;
          case Cell::Integer:
            insert.bind(at, row[c].integer);
            // The value itself is passed because SQLite stores integers in fewer bytes when they
            // are small: 100 takes one byte, 1700000000 takes four.
            reckoned.integer(c, row[c].integer);
            break;
          case Cell::Real:
            // The quarter keeps the number from being whole; SQLite would store a small whole real
            // as a shorter integer.
            insert.bind(at, 12.25 + i);
            reckoned.real(c);
            break;
          case Cell::Null:
            insert.bind(at, nullptr);
            reckoned.null(c);
            break;
        }
      }
      insert.step();
      reckoned.end();
    }
    txn.commit();
    const uint64_t made = static_cast<uint64_t>(one_int(db, "PRAGMA page_count") - before);
    std::cout << shape.name << ": " << made << " pages made, " << reckoned.pages() << " reckoned\n";
    EXPECT_GE(reckoned.pages(), made);
    // With 100 pages made, any reckoning from 100 to 200 passes. EXPECT lets the remaining shapes
    // run after a failure.
    EXPECT_LE(reckoned.pages(), 2 * made);
  }
}

// The bound from a snapshot's size alone holds for the shapes above too:
// the file never comes out above four times the text.
TEST(RowPages, TheBoundFromTheTextHoldsForSmallRowsKeyedByUuids) {
  test::TempDir dir;
  Db db = Db::open(dir.path / "clinic.db");
  create_schema(db);
  db.exec("PRAGMA foreign_keys = OFF");  // as the reload runs
  const int64_t before = one_int(db, "PRAGMA page_count");
  std::mt19937_64 random(11);
  uint64_t text = 0;
  Txn txn(db);
  Stmt insert(db, "INSERT INTO pets (id, owner_id, name, species, breed) VALUES (?1, ?2, 'Rex', 'Dog', NULL)");
  for (int i = 0; i < 30000; ++i) {
    std::string id = uuid(random), owner = uuid(random);
    // {"id":"…","owner_id":"…","name":"Rex","species":"Dog","breed":null},
    text += 2 + 7 + id.size() + 14 + owner.size() + 10 + 3 + 13 + 3 + 14 + 1;
    insert.reset();
    insert.bind(1, id);
    insert.bind(2, owner);
    insert.step();
  }
  txn.commit();
  // Pages become bytes at 4096 each, so the comparison holds only for a database with that page
  // size.
  uint64_t made = static_cast<uint64_t>(one_int(db, "PRAGMA page_count") - before) * 4096;
  EXPECT_GE(file_bound_for_text(text), made);
}

}  // namespace
}  // namespace kestrova
