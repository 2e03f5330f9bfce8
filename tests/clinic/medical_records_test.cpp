// Medical records: listing and search, the notes update, deletion with its
// prescription links, roles, and what a spoke queues for each write.
#include <filesystem>
#include <fstream>

#include "clinic/clinical_fixture.h"

namespace kestrova::clinical {
namespace {

namespace fs = std::filesystem;

class MedicalRecords : public Clinical {
 protected:
  // Creates a record for P-1 with a fixed date, so expected texts can spell it out. Passing
  // nullptr as `notes` sends a JSON null, and `items` holds [item id, quantity] pairs.
  std::string create(const std::string& token, const json& notes, const json& items = json::array()) {
    return app
        ->ok("create_medical_record", {{"petId", "P-1"},
                                       {"notes", notes},
                                       {"dateAdded", 1700000000},
                                       {"sessionToken", token},
                                       {"administeredItems", items}})
        .get<std::string>();
  }
  // Answers JSON null for a NULL column and a string otherwise, so cleared notes and empty notes
  // stay distinct.
  json notes_of(const std::string& id) {
    auto l = app->lock();
    Stmt st(l.db(), "SELECT notes FROM medical_records WHERE id = ?1");
    st.bind(1, id);
    EXPECT_TRUE(st.step());
    return st.is_null(0) ? json(nullptr) : json(st.text(0));
  }
};

TEST_F(MedicalRecords, ListsRowsAndSearchesNotesOrPetName) {
  // R-2 has no notes and R-3 has no pet row, so each can be found by only one of the two searched
  // texts. Foreign keys are off only while R-3 goes in.
  sql("INSERT INTO medical_records (id, pet_id, notes, date_added) VALUES ('R-1', 'P-1', 'Limping on left leg', 10);"
      "INSERT INTO medical_records (id, pet_id, notes, date_added) VALUES ('R-2', 'P-2', NULL, 20);"
      "PRAGMA foreign_keys = OFF;"
      "INSERT INTO medical_records (id, pet_id, notes, date_added) VALUES ('R-3', 'P-gone', 'stray note', 30);"
      "PRAGMA foreign_keys = ON;");
  auto ids = [&](const json& extra) {
    json args = {{"sessionToken", staff}};
    // ids({}) passes a JSON null, and update() throws on anything but an object, so null is
    // skipped and adds no arguments.
    if (extra.is_object()) args.update(extra);
    std::vector<std::string> out;
    for (const auto& r : app->ok("get_medical_records", args)) out.push_back(r["id"].get<std::string>());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({}), (V{"R-1", "R-2", "R-3"}));
  EXPECT_EQ(ids({{"search", ""}}), (V{"R-1", "R-2", "R-3"}));
  EXPECT_EQ(ids({{"search", "REX"}}), (V{"R-1"}));
  EXPECT_EQ(ids({{"search", "limp"}}), (V{"R-1"}));
  // NULL notes do not keep a record from matching by its pet's name.
  EXPECT_EQ(ids({{"search", "Tom"}}), (V{"R-2"}));
  // Nor does a missing pet keep one from matching by its notes.
  EXPECT_EQ(ids({{"search", "stray"}}), (V{"R-3"}));
  EXPECT_EQ(ids({{"limit", 1}, {"offset", 1}}), (V{"R-2"}));
  // An offset works without a limit.
  EXPECT_EQ(ids({{"offset", 2}}), (V{"R-3"}));

  json rows = app->ok("get_medical_records", {{"sessionToken", vet}, {"limit", 2}});
  // `attachments` is answered as the stored text "[]", a JSON string and not an array, and NULL
  // notes stay in the record as null.
  EXPECT_EQ(rows.dump(),
            R"([{"id":"R-1","pet_id":"P-1","notes":"Limping on left leg","date_added":10,"attachments":"[]"},)"
            R"({"id":"R-2","pet_id":"P-2","notes":null,"date_added":20,"attachments":"[]"}])");
}

TEST_F(MedicalRecords, CreateStoresNotesDateAndEmptyAttachmentList) {
  std::string id = create(admin, "Vaccinated");
  json rows = app->ok("get_medical_records", {{"sessionToken", admin}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dump(),
            R"({"id":")" + id + R"(","pet_id":"P-1","notes":"Vaccinated","date_added":1700000000,"attachments":"[]"})");
  std::string without = create(vet, nullptr);
  EXPECT_EQ(notes_of(without), json(nullptr));
  // The arguments are complete apart from the optional notes, so the role alone is what refuses
  // staff.
  EXPECT_EQ(
      app->err("create_medical_record",
               {{"petId", "P-1"}, {"dateAdded", 1}, {"sessionToken", staff}, {"administeredItems", json::array()}}),
      "Permission denied: User role 'staff' is not authorized for this action");
}

TEST_F(MedicalRecords, UpdateReplacesOrClearsNotes) {
  std::string id = create(vet, "first");
  EXPECT_EQ(app->ok("update_medical_record", {{"sessionToken", vet}, {"id", id}, {"notes", "second"}}), json(nullptr));
  EXPECT_EQ(notes_of(id), json("second"));
  // Leaving `notes` out clears the column; it does not mean "keep what is there".
  app->ok("update_medical_record", {{"sessionToken", admin}, {"id", id}});
  EXPECT_EQ(notes_of(id), json(nullptr));
  EXPECT_EQ(audit().back(), (Audit{"U-000001", "update_medical_record", id, "Updated medical record notes"}));

  // An update that finds no record must not leave an audit row claiming that it happened.
  size_t rows_before = audit().size();
  EXPECT_EQ(app->err("update_medical_record", {{"sessionToken", vet}, {"id", "R-none"}, {"notes", "x"}}),
            "Medical record not found");
  EXPECT_EQ(audit().size(), rows_before);
  EXPECT_EQ(app->err("update_medical_record", {{"sessionToken", staff}, {"id", id}, {"notes", "x"}}),
            "Permission denied: User role 'staff' is not authorized for this action");
}

TEST_F(MedicalRecords, DeleteUnlinksPrescriptionsAndLeavesAttachmentFiles) {
  std::string id = create(vet, "to go");
  sql("INSERT INTO prescriptions (id, pet_id, record_id, medication_name, dosage, frequency, duration, instructions, "
      "created_at) VALUES ('RX-1', 'P-1', '" +
      id +
      "', 'A', 'd', 'f', 't', NULL, 1);"
      "INSERT INTO prescriptions (id, pet_id, record_id, medication_name, dosage, frequency, duration, instructions, "
      "created_at) VALUES ('RX-2', 'P-1', '" +
      id + "', 'B', 'd', 'f', 't', NULL, 1);");
  // The file is put under the data directory in a folder named after the record.
  fs::path folder = app->rt.data_dir / "attachments" / id;
  fs::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // deletion.
  std::ofstream(folder / "xray.png") << "image";

  // Vets may create and update records but not delete them.
  EXPECT_EQ(app->err("delete_medical_record", {{"sessionToken", vet}, {"id", id}}),
            "Permission denied: User role 'vet' is not authorized for this action");
  EXPECT_EQ(app->ok("delete_medical_record", {{"sessionToken", admin}, {"id", id}}), json(nullptr));

  EXPECT_EQ(rows("SELECT COUNT(*) FROM medical_records"), 0);
  // Both prescriptions outlive the record, with their link set to NULL.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM prescriptions WHERE record_id IS NULL"), 2);
  EXPECT_TRUE(fs::exists(folder / "xray.png"));  // files stay; backups hold none
  // The file still exists, so this answer comes from looking up the record, not from the disk.
  EXPECT_EQ(app->err("open_attachment", {{"sessionToken", admin}, {"recordId", id}, {"filename", "xray.png"}}),
            "Medical record not found");
  EXPECT_EQ(audit().back(), (Audit{"U-000001", "delete_medical_record", id, "Deleted medical record"}));

  // Gives the failing deletion below something to damage: if it unlinked prescriptions or removed
  // records without regard to the id, the snapshot would differ.
  sql("INSERT INTO medical_records (id, pet_id, notes, date_added) VALUES ('R-9', 'P-1', NULL, 1);"
      "INSERT INTO prescriptions (id, pet_id, record_id, medication_name, dosage, frequency, duration, instructions, "
      "created_at) VALUES ('RX-3', 'P-1', 'R-9', 'C', 'd', 'f', 't', NULL, 1);");
  std::string before = snapshot();
  EXPECT_EQ(app->err("delete_medical_record", {{"sessionToken", admin}, {"id", "R-none"}}), "Medical record not found");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(MedicalRecords, SpokeQueuesEachWriteBeforeItsLocalChange) {
  app->set_mode("spoke");
  item("I-A", "Amoxicillin", 5);
  // The quotes in the notes must arrive escaped in the queued body, and the item must be in stock
  // for the creation to succeed.
  std::string id = create(vet, "Limping \"badly\"", json::array({json::array({"I-A", 2})}));
  // No notes are passed, yet the queued body has to say "notes":null, so that clearing them is
  // stated and not lost.
  app->ok("update_medical_record", {{"sessionToken", vet}, {"id", id}});
  app->ok("update_medical_record", {{"sessionToken", vet}, {"id", id}, {"notes", "better"}});
  app->ok("delete_medical_record", {{"sessionToken", admin}, {"id", id}});

  // One entry for each write, in the order made. Each body names the acting user, and the deletion
  // carries nothing else.
  std::vector<Queued> expected = {
      {"/medical_records", "POST",
       R"({"id":")" + id + R"(","pet_id":"P-1","notes":"Limping \"badly\"","date_added":1700000000,"user_id":")" +
           vet_id + R"(","administered_items":[["I-A",2]]})"},
      {"/medical_records/" + id, "PATCH", R"({"notes":null,"user_id":")" + vet_id + R"("})"},
      {"/medical_records/" + id, "PATCH", R"({"notes":"better","user_id":")" + vet_id + R"("})"},
      {"/medical_records/" + id, "DELETE", R"({"user_id":"U-000001"})"},
  };
  EXPECT_EQ(queued(), expected);
}

TEST_F(MedicalRecords, SpokeKeepsRefusedChangesQueuedForTheHub) {
  app->set_mode("spoke");
  item("I-A", "Amoxicillin", 1);
  // One is in stock and two are asked for, so the local change is refused after its entry was
  // queued.
  EXPECT_EQ(app->err("create_medical_record", {{"petId", "P-1"},
                                               {"dateAdded", 5},
                                               {"sessionToken", vet},
                                               {"administeredItems", json::array({json::array({"I-A", 2})})}}),
            "Insufficient stock for Amoxicillin: available 1, requested 2");
  EXPECT_EQ(app->err("update_medical_record", {{"sessionToken", vet}, {"id", "R-none"}}), "Medical record not found");
  EXPECT_EQ(app->err("delete_medical_record", {{"sessionToken", admin}, {"id", "R-none"}}), "Medical record not found");
  auto q = queued();
  // All three refusals left their entry behind, including those for a record that does not exist
  // here.
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].endpoint + " " + q[0].method, "/medical_records POST");
  EXPECT_EQ(q[1].endpoint + " " + q[1].method, "/medical_records/R-none PATCH");
  EXPECT_EQ(q[2].endpoint + " " + q[2].method, "/medical_records/R-none DELETE");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM medical_records"), 0);
  // The refused creation took nothing from stock, and no record was stored.
  EXPECT_EQ(stock("I-A"), 1);
}

TEST_F(MedicalRecords, SpokeEncodesTheIdAsOnePathSegment) {
  app->set_mode("spoke");
  // An id with the characters that would change a path: the slashes would split it into segments,
  // one of them "..", and the question mark would start a query.
  sql("INSERT INTO medical_records (id, pet_id, notes, date_added) VALUES ('R/../x?y', 'P-1', NULL, 1)");
  app->ok("update_medical_record", {{"sessionToken", vet}, {"id", "R/../x?y"}, {"notes", "n"}});
  // "/" becomes %2F and "?" becomes %3F while the dots stay, so the id remains a single segment.
  EXPECT_EQ(queued().at(0).endpoint, "/medical_records/R%2F..%2Fx%3Fy");
}

// A change made on a spoke but not queued would be undone by the next pull,
// so a failed queueing fails every write with nothing written.
TEST_F(MedicalRecords, SpokeFailedQueueingWritesNothing) {
  // The record and the stock item exist before the queue breaks, so all three writes would
  // otherwise succeed and only the queue can be what fails them.
  sql("INSERT INTO medical_records (id, pet_id, notes, date_added) VALUES ('R-1', 'P-1', 'kept', 1)");
  item("I-A", "Amoxicillin", 5);
  app->set_mode("spoke");
  break_queue();
  // Taken after the mode is set and the queue broken, so that only the three writes could change
  // it.
  std::string before = snapshot();
  const std::string text = "Failed to queue pending change: queue is full";
  EXPECT_EQ(app->err("create_medical_record", {{"petId", "P-1"},
                                               {"dateAdded", 5},
                                               {"sessionToken", vet},
                                               {"administeredItems", json::array({json::array({"I-A", 2})})}}),
            text);
  EXPECT_EQ(app->err("update_medical_record", {{"sessionToken", vet}, {"id", "R-1"}, {"notes", "lost"}}), text);
  EXPECT_EQ(app->err("delete_medical_record", {{"sessionToken", admin}, {"id", "R-1"}}), text);
  // One comparison covers all three: a change left by any of them would show here.
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace kestrova::clinical
