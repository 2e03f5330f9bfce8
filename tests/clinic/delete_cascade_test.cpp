#include <fstream>
#include <map>
#include <sstream>

#include "clinic/front_desk.h"

namespace kestrova::test {
namespace {

const char* const kTables[] = {"owners",          "pets",          "clinic_queue", "appointments",
                               "medical_records", "prescriptions", "invoices",     "invoice_items"};

class DeleteCascade : public FrontDesk {
 protected:
  void SetUp() override {
    FrontDesk::SetUp();
    sql("INSERT INTO inventory (id, name, item_type, stock, unit) VALUES ('INV-1', 'Amoxicillin', 'medication', 9, "
        "'tabs');"
        "INSERT INTO owners (id, name, created_at) VALUES ('A-OWN', 'Ann', 1), ('B-OWN', 'Bob', 2)");
    add_pet("A-P1", "A-OWN");
    add_pet("A-P2", "A-OWN");
    add_pet("B-P1", "B-OWN");
    // The stored documents of one of Ann's records and one of Bob's.
    attachment = app->rt.data_dir / "attachments" / "A-P1-R1" / "scan.pdf";
    other_attachment = app->rt.data_dir / "attachments" / "B-P1-R1" / "scan.pdf";
    for (const auto& f : {attachment, other_attachment}) {
      fs::create_directories(f.parent_path());
      std::ofstream(f) << "%PDF";
    }
  }

  // A pet with two queue rows, two appointments, two medical records each
  // with a prescription, one prescription without a record, and two
  // invoices with items; every row id starts with the pet's id.
  void add_pet(const std::string& p, const std::string& owner) {
    auto l = app->lock();
    Db& db = l.db();
    Txn txn(db);
    db.run("INSERT INTO pets (id, owner_id, name, species) VALUES (?1, ?2, 'Rex', 'dog')", {p, owner});
    for (const char* n : {"1", "2"}) {
      std::string id = p + "-" + n;
      db.run("INSERT INTO clinic_queue (id, pet_id, joined_at) VALUES (?1, ?2, 10)", {id + "Q", p});
      db.run("INSERT INTO appointments (id, pet_id, title, start_time, end_time) VALUES (?1, ?2, 'Check', 1, 2)",
             {id + "A", p});
      db.run("INSERT INTO medical_records (id, pet_id, date_added) VALUES (?1, ?2, 3)", {p + "-R" + n, p});
      db.run(
          "INSERT INTO prescriptions (id, pet_id, record_id, medication_name, dosage, frequency, duration, "
          "created_at) VALUES (?1, ?2, ?3, 'Amoxicillin', '1', 'daily', '5 days', 4)",
          {id + "RX", p, p + "-R" + n});
      db.run("INSERT INTO invoices (id, pet_id, total_amount, created_at) VALUES (?1, ?2, 30.0, 5)", {id + "I", p});
      for (const char* k : {"1", "2", "3"})
        db.run("INSERT INTO invoice_items (id, invoice_id, description, amount) VALUES (?1, ?2, 'Visit', 10.0)",
               {id + "I-I0" + k, id + "I"});
    }
    db.run(
        "INSERT INTO prescriptions (id, pet_id, record_id, medication_name, dosage, frequency, duration, "
        "created_at) VALUES (?1, ?2, NULL, 'Drops', '2', 'daily', '3 days', 6)",
        {p + "-RX0", p});
    txn.commit();
  }

  // Every table's ids, so a comparison shows exactly what went missing.
  std::map<std::string, std::string> ids() {
    std::map<std::string, std::string> out;
    auto l = app->lock();
    for (const char* t : kTables) {
      Stmt st(l.db(),
              std::string("SELECT coalesce(group_concat(id, ' '), '') FROM (SELECT id FROM ") + t + " ORDER BY id)");
      st.step();
      out[t] = st.text(0);
    }
    return out;
  }

  // The ids expected after deleting every row whose id starts with one of
  // the prefixes.
  static std::map<std::string, std::string> without(std::map<std::string, std::string> m,
                                                    std::initializer_list<std::string> prefixes) {
    for (auto& [table, list] : m) {
      std::string kept, id;
      std::istringstream in(list);
      while (in >> id) {
        bool gone = false;
        for (const auto& p : prefixes) gone = gone || id.rfind(p, 0) == 0;
        if (!gone) kept += (kept.empty() ? "" : " ") + id;
      }
      list = kept;
    }
    return m;
  }

  fs::path attachment, other_attachment;
};

TEST_F(DeleteCascade, OwnerTakesPetsAndAllTheirRecords) {
  auto before = ids();
  EXPECT_TRUE(app->ok("delete_owner", with({{"id", "A-OWN"}}, admin)).is_null());
  EXPECT_EQ(ids(), without(before, {"A-"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM inventory WHERE stock = 9"), 1);
  // Every file stays on disk: backups hold none, so a restored database
  // finds the purged records' scans where they were.
  EXPECT_TRUE(fs::exists(attachment));
  EXPECT_TRUE(fs::exists(other_attachment));
  EXPECT_EQ(audit(),
            (std::vector<AuditRow>{{"U-000001", "delete_owner", "A-OWN", "Purged owner and all related records"}}));
}

TEST_F(DeleteCascade, PetTakesItsRecordsAndPrescriptionsPointingAtThem) {
  // Bob's pet has a prescription that refers to one of Rex's records.
  sql("INSERT INTO prescriptions (id, pet_id, record_id, medication_name, dosage, frequency, duration, created_at) "
      "VALUES ('B-P1-XREF', 'B-P1', 'A-P1-R2', 'Drops', '1', 'daily', '1 day', 7)");
  auto before = ids();
  EXPECT_TRUE(app->ok("delete_pet", with({{"id", "A-P1"}}, admin)).is_null());
  EXPECT_EQ(ids(), without(before, {"A-P1", "B-P1-XREF"}));
  EXPECT_EQ(audit(), (std::vector<AuditRow>{{"U-000001", "delete_pet", "A-P1", "Purged pet and all related records"}}));
  EXPECT_TRUE(fs::exists(attachment));  // files stay
  EXPECT_TRUE(fs::exists(other_attachment));

  EXPECT_EQ(app->err("delete_pet", with({{"id", "A-NONE"}}, admin)), "Pet not found");
  EXPECT_EQ(audit().size(), 1u);
}

struct FailCase {
  const char* name;
  const char* command;
  const char* id;
  const char* trigger;  // makes one statement of the deletion fail
  const char* answer;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class DeleteRollback : public DeleteCascade, public ::testing::WithParamInterface<FailCase> {};

TEST_P(DeleteRollback, LeavesEveryRowAndQueuedChange) {
  app->set_mode("spoke");
  sql(GetParam().trigger);
  auto before = ids();
  EXPECT_EQ(app->err(GetParam().command, with({{"id", GetParam().id}}, admin)), GetParam().answer);
  EXPECT_EQ(ids(), before);
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(fs::exists(attachment));  // a deletion that did not commit keeps the files
  EXPECT_EQ(queued().size(), 1u);  // the hub still gets the deletion
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteRollback,
    ::testing::Values(
        // The first pet is already purged when the second one's fails.
        FailCase{"owner_second_purge", "delete_owner", "A-OWN",
                 "CREATE TRIGGER t BEFORE DELETE ON invoice_items WHEN OLD.id LIKE 'A-P2-%' "
                 "BEGIN SELECT RAISE(ABORT, 'items are locked'); END",
                 "items are locked"},
        FailCase{"owner_pets", "delete_owner", "A-OWN",
                 "CREATE TRIGGER t BEFORE DELETE ON pets BEGIN SELECT RAISE(ABORT, 'pets are locked'); END",
                 "Failed to delete pets: pets are locked"},
        FailCase{"owner_row", "delete_owner", "A-OWN",
                 "CREATE TRIGGER t BEFORE DELETE ON owners BEGIN SELECT RAISE(ABORT, 'owners are locked'); END",
                 "Failed to delete owner: owners are locked"},
        FailCase{"pet_purge", "delete_pet", "A-P1",
                 "CREATE TRIGGER t BEFORE DELETE ON medical_records BEGIN SELECT RAISE(ABORT, 'records are locked'); "
                 "END",
                 "records are locked"},
        FailCase{"pet_row", "delete_pet", "A-P1",
                 "CREATE TRIGGER t BEFORE DELETE ON pets BEGIN SELECT RAISE(ABORT, 'pets are locked'); END",
                 "pets are locked"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::test
