#include "spoke/reapply.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "clinic/appointments_sql.h"
#include "clinic/attachment_list.h"
#include "clinic/inventory_sql.h"
#include "clinic/invoices_sql.h"
#include "clinic/medical_records_sql.h"
#include "clinic/owners_sql.h"
#include "clinic/pets_sql.h"
#include "clinic/prescriptions_sql.h"
#include "clinic/queue_sql.h"
#include "core/ids.h"
#include "core/payloads.h"
#include "core/pending_changes.h"
#include "core/users.h"
#include "spoke/change_route.h"
#include "spoke/parent_check.h"

namespace kestrova {

namespace {

// An upload's payload is its file in Base64, tens of megabytes: only this
// much of its head is read, which holds the file name.
constexpr size_t kUploadHead = 4096;

struct Unsent {
  int64_t id = 0, created_at = 0;
  std::string method, endpoint;
  std::optional<std::string> payload;  // none for an upload, read by its head
};

// One change being applied again.
struct Change {
  Db& db;
  const ChangeRoute& route;
  const std::string& payload;
  int64_t created_at;
  const AccountKeys& desk;

  template <class P>
  P read() const {
    return from_json_text<P>(payload);
  }
  // The acting user of a delete's or a payment's body.
  std::string user() const { return json::parse(payload).at("user_id").get<std::string>(); }
  // As on the desk: an id this copy lacks is no refusal.
  ClinicWrite as(const std::string& user) const { return {db, user, true}; }
  const std::string& id() const { return route.at(1); }
  // The desk's own hash of an account it changed.
  const std::string& desk_hash(const std::string& user) const { return desk.at(user).hash; }
  // A password write lifts the account's lock, as it did when it was made;
  // applied again, it keeps the counters this copy holds now (the larger of
  // the desk's and the hub's), or a lock counted since would be lifted at
  // every pull.
  template <class F>
  void keeping_lock(const std::string& user, F&& write) const {
    Stmt st(db, "SELECT failed_attempts, lockout_until FROM users WHERE id = ?1");
    st.bind(1, user);
    st.first_row();
    int64_t failed = st.int64(0), until = st.int64(1);
    write();
    db.run("UPDATE users SET failed_attempts = ?2, lockout_until = ?3 WHERE id = ?1", {user, failed, until});
  }
};

// The payload writes the file name first, before the file's Base64
// (to_json_text of SyncAttachmentPayload): {"filename":"...",...
std::string upload_file_name(std::string_view head) {
  constexpr std::string_view kStart = R"({"filename":")";
  if (!head.starts_with(kStart)) throw std::invalid_argument("not an upload's payload");
  for (size_t i = kStart.size(); i < head.size(); ++i) {
    if (head[i] == '\\') {
      ++i;
    } else if (head[i] == '"') {
      return json::parse(head.substr(kStart.size() - 1, i - kStart.size() + 2)).get<std::string>();
    }
  }
  throw std::invalid_argument("the file name runs past the payload's head");
}

// The record's list, or none when the record or a readable list is missing.
std::optional<AttachmentList> attachments_of(Db& db, const std::string& record_id) {
  StoredAttachments stored = get_record_attachments(db, record_id);
  if (!stored.found || !stored.text) return std::nullopt;
  return parse_attachment_list(*stored.text);
}

// The upload's file is on this desk already: its entry is listed again,
// unless the record lists that name (the hub then keeps the list too).
void relist_upload(const Change& c) {
  std::string name = upload_file_name(c.payload);
  auto list = attachments_of(c.db, c.id());
  if (!list || find_attachment(*list, "name", name)) return;
  append_attachment_entry(*list, name, c.created_at, uuid_v4());
  set_record_attachments(c.db, c.id(), attachment_list_text(*list));
}

void unlist_attachment(const Change& c) {
  auto list = attachments_of(c.db, c.id());
  if (!list) return;
  auto index = find_attachment(*list, "name", c.route.at(3));
  if (!index) return;
  set_record_attachments(c.db, c.id(), remove_attachment_entry(*list, *index).list_text);
}

using Apply = void (*)(const Change&);
struct Route {
  const char* method;
  const char* pattern;
  Apply apply;
};

// A clinic write of the hub's routes, as its handler calls it: a create
// with the payload, an update with the path's id and the payload, a create
// dated by the hub (here by the time it was queued), a delete (or payment)
// with the path's id, acting as the body's user.
template <class P, auto Write>
void create(const Change& c) {
  auto p = c.read<P>();
  Write(c.as(p.user_id), p);
}
template <class P, auto Write>
void update(const Change& c) {
  auto p = c.read<P>();
  Write(c.as(p.user_id), c.id(), p);
}
template <class P, auto Write>
void create_dated(const Change& c) {
  auto p = c.read<P>();
  Write(c.as(p.user_id), p, c.created_at);
}
template <auto Write>
void by_id(const Change& c) {
  Write(c.as(c.user()), c.id());
}

// The hub's write routes, each applied as its handler applies it.
const Route kRoutes[] = {
    {"POST", "/owners", create<CreateOwnerPayload, apply_create_owner>},
    {"PATCH", "/owners/:id", update<UpdateOwnerPayload, apply_update_owner>},
    {"DELETE", "/owners/:id", by_id<apply_delete_owner>},
    {"POST", "/pets", create<CreatePetPayload, apply_create_pet>},
    {"PATCH", "/pets/:id", update<UpdatePetPayload, apply_update_pet>},
    {"DELETE", "/pets/:id", by_id<apply_delete_pet>},
    {"POST", "/medical_records", create<CreateMedicalRecordPayload, apply_create_medical_record>},
    {"PATCH", "/medical_records/:id", update<UpdateMedicalRecordPayload, apply_update_medical_record>},
    {"PUT", "/medical_records/:id", update<UpdateMedicalRecordPayload, apply_update_medical_record>},
    {"DELETE", "/medical_records/:id", by_id<apply_delete_medical_record>},
    {"POST", "/medical_records/:id/attachments", relist_upload},
    {"DELETE", "/medical_records/:id/attachments/:name", unlist_attachment},
    {"POST", "/queue", create<CreateQueuePayload, apply_create_queue_item>},
    {"PATCH", "/queue/:id", update<UpdateQueueStatusPayload, apply_update_queue_item_status>},
    {"DELETE", "/queue/:id", by_id<apply_delete_queue_item>},
    {"POST", "/appointments", create<CreateAppointmentPayload, apply_create_appointment>},
    {"PATCH", "/appointments/:id", update<CreateAppointmentPayload, apply_update_appointment>},
    {"DELETE", "/appointments/:id", by_id<apply_delete_appointment>},
    {"POST", "/invoices", create_dated<CreateInvoicePayload, apply_create_invoice>},
    {"PATCH", "/invoices/:id/pay", by_id<apply_pay_invoice>},
    {"PATCH", "/inventory/:id", update<AdjustStockPayload, apply_update_inventory_stock>},
    {"POST", "/prescriptions", create_dated<CreatePrescriptionPayload, apply_create_prescription>},
    // Accounts: the desk's own hashes, never the passwords hashed again.
    {"POST", "/users",
     [](const Change& c) {
       auto p = c.read<CreateUserPayload>();
       std::string id = p.id.value_or("");
       create_user_account(c.db, p.user_id, id, p.username, c.desk_hash(id), p.role, c.created_at);
     }},
    {"PATCH", "/users/:id/role",
     [](const Change& c) {
       auto p = c.read<UpdateUserRolePayload>();
       change_user_role(c.db, p.user_id, c.id(), p.role, true);
     }},
    {"PATCH", "/users/:id/reset-password",
     [](const Change& c) {
       auto p = c.read<ResetUserPasswordPayload>();
       c.keeping_lock(c.id(), [&] { reset_password_of(c.db, p.user_id, c.id(), c.desk_hash(c.id()), true); });
     }},
    {"DELETE", "/users/:id", [](const Change& c) { delete_user_account(c.db, c.user(), c.id(), true); }},
    {"POST", "/auth/change_password",
     [](const Change& c) {
       auto p = c.read<PasswordChangePayload>();
       c.keeping_lock(p.user_id, [&] { store_own_password(c.db, p.user_id, c.desk_hash(p.user_id)); });
     }},
};

// In queue order. An upload's payload is left in the table (see kUploadHead).
std::vector<Unsent> unsent_changes(Db& db) {
  std::vector<Unsent> out;
  Stmt st(db,
          "SELECT id, IFNULL(created_at, 0), IFNULL(CAST(method AS TEXT), ''), IFNULL(CAST(endpoint AS TEXT), ''), "
          "CASE WHEN method = 'POST' AND endpoint GLOB '/medical_records/*/attachments' THEN NULL "
          "ELSE IFNULL(CAST(payload AS TEXT), '') END "
          "FROM pending_changes WHERE synced = 0 ORDER BY id");
  while (st.step()) out.push_back({st.int64(0), st.int64(1), st.text(2), st.text(3), st.opt_text(4)});
  return out;
}

std::string upload_head(Db& db, int64_t id) {
  auto row = QueuedChange::read(db, id);
  return row ? row->next(kUploadHead) : std::string();
}

const Route* route_of(const ChangeRoute& r) {
  for (const auto& route : kRoutes)
    if (r.is(route.method, route.pattern)) return &route;
  return nullptr;
}

int64_t last_audit_id(Db& db) {
  Stmt st(db, "SELECT IFNULL(MAX(id), 0) FROM audit_logs");
  st.first_row();
  return st.int64(0);
}

}  // namespace

size_t reapply_unsent_changes(Db& db, const AccountKeys& desk) {
  std::vector<Unsent> changes = unsent_changes(db);
  if (changes.empty()) return 0;
  int64_t audited = last_audit_id(db);
  size_t applied = 0;
  // Foreign keys are off for the snapshot: each change's rows are held to
  // them here, as the hub holds them.
  ParentCheck parents(db);
  for (auto& u : changes) {
    ChangeRoute r = ChangeRoute::of(u.method, u.endpoint);
    const Route* route = route_of(r);
    if (!route) continue;  // no route the hub has: the hub refuses it
    try {
      Txn savepoint(db);
      std::string payload = u.payload ? std::move(*u.payload) : upload_head(db, u.id);
      parents.clear();
      route->apply(Change{db, r, payload, u.created_at, desk});
      if (std::string orphan = parents.orphan(); !orphan.empty())
        throw DbError("FOREIGN KEY constraint failed: " + orphan);
      savepoint.commit();
      ++applied;
    } catch (const std::exception& e) {
      // Refused here: left out, and left to the hub. Unless SQLite gave
      // up the whole transaction with it (a full disk), which fails the
      // reload.
      if (!db.in_transaction()) throw DbError(e.what());
    }
  }
  db.run("DELETE FROM audit_logs WHERE id > ?1", {audited});
  return applied;
}

}  // namespace kestrova
