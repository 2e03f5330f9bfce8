// A real hub process for the write routes: one user of each role, one whose
// role differs from "vet" only in its case, a small clinic, and helpers to
// send a change as a spoke's replay would and to read the hub's file back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub_client.h"

namespace kestrova::test {

inline const std::string kAdminId = "U-000001", kVetId = "U-VET", kStaffId = "U-STAFF", kCaseId = "U-CASE",
                         kMissingId = "U-NOBODY";

// The acting users of a role table, by the role they hold on the hub.
struct Actor {
  const char* label;
  std::string id;
};
inline const Actor kAdmin{"admin", kAdminId}, kVet{"vet", kVetId}, kStaff{"staff", kStaffId},
    kWrongCase{"role 'Vet'", kCaseId}, kMissing{"no such user", kMissingId};

// Rows of a clinic: owner O1 with pets P1 (a medical record with an
// attachment entry and a prescription, an invoice with items, an
// appointment, a queue entry) and P2, whose prescription R2 names P1's
// record.
inline const char* kClinicRows = R"SQL(
INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed) VALUES
  ('U-VET', 'vera', 'H', 'vet', 1, 1), ('U-STAFF', 'sam', 'H', 'staff', 1, 1), ('U-CASE', 'cass', 'H', 'Vet', 1, 1);
DELETE FROM audit_logs;
INSERT INTO owners VALUES ('O1', 'Ann Lee', '555', 100);
INSERT INTO pets VALUES ('P1', 'O1', 'Rex', 'dog', 'Lab'), ('P2', 'O1', 'Tom', 'cat', NULL);
INSERT INTO medical_records VALUES ('M1', 'P1', 'x-ray', 600, '[]');
INSERT INTO prescriptions VALUES ('R1', 'P1', 'M1', 'Amoxicillin', '5mg', 'daily', '7 days', NULL, 800),
                                 ('R2', 'P2', 'M1', 'Ear drops', '2', 'daily', '3 days', NULL, 800);
INSERT INTO invoices VALUES ('I1', 'P1', 12, 'unpaid', 700);
INSERT INTO invoice_items VALUES ('I1-I01', 'I1', 'Exam', 12);
INSERT INTO appointments VALUES ('A1', 'P1', 'Checkup', 400, 500, 'bring card');
INSERT INTO clinic_queue VALUES ('Q1', 'P1', 'waiting', 300, NULL);
)SQL";

class HubWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    data_ = prepare_hub_folder(tmp_.path, port_);
    Db::open(data_ / "kestrova.db").exec(kClinicRows);
    hub_ = std::make_unique<HubProcess>(tmp_.path);
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  struct Answer {
    long status;
    std::string body;  // opened when sealed
    std::string content_type;
  };
  // One enveloped request with a JSON body, as a spoke's replay sends it.
  Answer send(const std::string& method, const std::string& target, const nlohmann::json& body) {
    return send_text(method, target, body.dump());
  }
  Answer send_text(const std::string& method, const std::string& target, const std::string& plain) {
    auto r = http_request(method, base_ + target, seal(plain),
                          {"Content-Type: application/json", "X-Machine-ID: ABCD-0123"});
    auto opened = r.body.empty() ? std::nullopt : open_envelope(r.body);
    return {r.status, opened ? *opened : r.body, r.headers["content-type"]};
  }

  // The hub's file, read beside the running hub.
  Db db() { return Db::open(data_ / "kestrova.db"); }
  int64_t count(const std::string& sql) {
    Db d = db();
    Stmt st(d, sql);
    st.first_row();
    return st.int64(0);
  }
  std::string text(const std::string& sql) {
    Db d = db();
    Stmt st(d, sql);
    st.first_row();
    return st.is_null(0) ? "NULL" : st.text(0);
  }
  // "user|action|target|details" of every audit row, oldest first.
  std::vector<std::string> audit() {
    Db d = db();
    Stmt st(d, "SELECT user_id, action, target_id, details FROM audit_logs ORDER BY id");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0) + "|" + st.text(1) + "|" + st.text(2) + "|" + st.text(3));
    return out;
  }
  void exec(const std::string& sql) { db().exec(sql); }
  // Every row of the tables the write routes touch, as text: equal before
  // and after a refused request when nothing was written.
  std::string dump() {
    Db d = db();
    return table_rows(d, {"users", "owners", "pets", "clinic_queue", "appointments", "medical_records",
                          "prescriptions", "invoices", "invoice_items", "audit_logs"});
  }

  TempDir tmp_;
  uint16_t port_ = 0;
  fs::path data_;
  std::unique_ptr<HubProcess> hub_;
  std::string base_;
};

}  // namespace kestrova::test
