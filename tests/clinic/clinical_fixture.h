// Fixture for the medical record, invoice, inventory and prescription
// tests: a set-up app with a session per role, one owner and two pets made
// with direct SQL, and readers for what a command leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrova::clinical {

using test::TestApp;
using Audit = test::AuditRow;
using Queued = test::QueuedChange;

class Clinical : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<TestApp>();
    vet_id = app->add_user("victor", "vet");
    staff_id = app->add_user("frida", "staff");
    admin = app->admin_token();
    vet = app->session_for(vet_id);
    staff = app->session_for(staff_id);
    sql("INSERT INTO owners (id, name, phone, created_at) VALUES ('O-1', 'Ada Lovelace', NULL, 1);"
        "INSERT INTO pets (id, owner_id, name, species, breed) VALUES ('P-1', 'O-1', 'Rex', 'dog', NULL);"
        "INSERT INTO pets (id, owner_id, name, species, breed) VALUES ('P-2', 'O-1', 'Tom', 'cat', NULL);");
  }

  void sql(const std::string& text) {
    auto l = app->lock();
    l.db().exec(text);
  }
  int64_t rows(const std::string& query) { return test::count(*app, query); }

  // An inventory item made directly, so tests do not depend on the command.
  void item(const std::string& id, const std::string& name, int64_t stock) {
    auto l = app->lock();
    l.db().run("INSERT INTO inventory (id, name, item_type, stock, unit) VALUES (?1, ?2, 'medication', ?3, 'tablets')",
               {id, name, stock});
  }
  int64_t stock(const std::string& id) {
    auto l = app->lock();
    Stmt st(l.db(), "SELECT stock FROM inventory WHERE id = ?1");
    st.bind(1, id);
    EXPECT_TRUE(st.step()) << "no item " << id;
    return st.int64(0);
  }

  std::vector<Audit> audit() { return test::audit_rows(*app); }
  std::vector<Queued> queued() { return test::queued_changes(*app); }

  // Every row of the tables these commands write, as text, to show that a
  // refused call left the database exactly as it found it.
  std::string snapshot() {
    auto l = app->lock();
    return test::table_rows(l.db(), {"inventory", "medical_records", "invoices", "invoice_items",
                                     "prescriptions", "audit_logs", "pending_changes"});
  }

  // Makes every queueing fail, as a full disk would.
  void break_queue() {
    sql("CREATE TRIGGER refuse_queue BEFORE INSERT ON pending_changes BEGIN SELECT RAISE(ABORT, 'queue is full'); "
        "END");
  }

  std::unique_ptr<TestApp> app;
  std::string vet_id, staff_id;
  std::string admin, vet, staff;
};

}  // namespace kestrova::clinical
