// The live database shared by writer and readers, on a real WAL file: what
// a reader sees, that readers and the writer do not wait for each other,
// transactions and their nesting, and the result codes errors carry.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <thread>

#include "core/db.h"
#include "core/shared_db.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

int64_t owners(Db& db) {
  Stmt st(db, "SELECT COUNT(*) FROM owners");
  st.first_row();
  return st.int64(0);
}

void add_owner(Db& db, const std::string& id) {
  db.run("INSERT INTO owners (id, name, phone, created_at) VALUES (?1, 'N', NULL, 0)", {id});
}

struct Live : ::testing::Test {
  TestApp app;
  SharedDb& db = *app.rt.state.db;
};

TEST_F(Live, ReadAfterACommittedWriteSeesIt) {
  {
    auto r = db.read();  // a pooled connection, returned below
    EXPECT_EQ(owners(r.db()), 0);
  }
  {
    auto l = db.lock();
    add_owner(l.db(), "O-1");
  }
  auto r = db.read();
  EXPECT_EQ(owners(r.db()), 1);
  EXPECT_TRUE(r->read_only());
}

TEST_F(Live, ReadsOverlapAndALongReadHoldsUpNoWrite) {
  auto first = db.read();
  EXPECT_EQ(owners(first.db()), 0);  // its snapshot is taken here
  auto second = db.read();           // a second reader while the first is open
  EXPECT_EQ(owners(second.db()), 0);

  // The writer commits while both readers hold their snapshots, on another
  // thread, so a writer that waited for them would never finish.
  auto write = std::async(std::launch::async, [&] {
    auto l = db.lock();
    Txn t(l.db());
    add_owner(l.db(), "O-1");
    t.commit();
  });
  ASSERT_EQ(write.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  write.get();

  // Each reader keeps the database as its first read found it; a new one
  // sees the write.
  EXPECT_EQ(owners(first.db()), 0);
  EXPECT_EQ(owners(second.db()), 0);
  auto third = db.read();
  EXPECT_EQ(owners(third.db()), 1);
}

TEST_F(Live, ReaderCannotWrite) {
  auto r = db.read();
  try {
    add_owner(r.db(), "O-1");
    FAIL() << "a reader wrote";
  } catch (const DbError& e) {
    EXPECT_EQ(e.code & 0xff, SQLITE_READONLY) << e.what();
  }
}

TEST_F(Live, NestedTransactionUndoesOnlyItsOwnWork) {
  auto l = db.lock();
  Db& w = l.db();
  {
    Txn outer(w);
    add_owner(w, "O-1");
    {
      Txn inner(w);
      add_owner(w, "O-2");
    }  // not committed: O-2 goes, O-1 stays
    {
      Txn inner(w);
      add_owner(w, "O-3");
      inner.commit();
    }
    outer.commit();
  }
  Stmt st(w, "SELECT group_concat(id) FROM (SELECT id FROM owners ORDER BY id)");
  st.first_row();
  EXPECT_EQ(st.text(0), "O-1,O-3");
  EXPECT_FALSE(w.in_transaction());
}

TEST_F(Live, ErrorsCarryTheirResultCodeAndConflictsAreTold) {
  auto l = db.lock();
  Db& w = l.db();
  add_owner(w, "O-1");
  w.run("INSERT INTO inventory (id, name, item_type, stock, unit) VALUES ('I-1', 'Gauze', 'supply', 1, 'box')");
  struct Case {
    const char* sql;
    int code;
    bool conflict;
  } cases[] = {
      {"INSERT INTO owners (id, name, created_at) VALUES ('O-1', 'Twice', 0)", SQLITE_CONSTRAINT_PRIMARYKEY, true},
      {"INSERT INTO inventory (id, name, item_type, stock, unit) VALUES ('I-2', 'Gauze', 'supply', 1, 'box')",
       SQLITE_CONSTRAINT_UNIQUE, true},
      {"INSERT INTO pets (id, owner_id, name, species) VALUES ('P-1', 'O-404', 'Rex', 'dog')",
       SQLITE_CONSTRAINT_FOREIGNKEY, true},
      {"INSERT INTO owners (id, name, created_at) VALUES ('O-2', NULL, 0)", SQLITE_CONSTRAINT_NOTNULL, false},
      {"SELECT nothing FROM nowhere", SQLITE_ERROR, false},
  };
  for (const auto& c : cases) {
    try {
      w.run(c.sql);
      ADD_FAILURE() << "no error: " << c.sql;
    } catch (const DbError& e) {
      EXPECT_EQ(e.code, c.code) << c.sql << ": " << e.what();
      EXPECT_EQ(e.is_conflict(), c.conflict) << c.sql;
    }
  }
}

}  // namespace
