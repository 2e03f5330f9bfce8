// The change payloads a spoke queues for its hub, and the hub's routes read.
// Each payload lists its members once, in `fields`, in their JSON order:
// to_json_text writes them by it and the hub reads a body by it
// (read_payload in hub/json_body.h), so the two cannot drift apart. Written
// as compact JSON, an absent value as null, amounts in shortest round-trip
// form (12.0 for a whole amount), pairs ([item id, quantity],
// [description, amount]) as two-entry arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"

namespace kestrova {

using OptText = std::optional<std::string>;

// `fields(p, f)` calls f(json name, member) for each member in order; `p`
// is the payload, const for writing. `kRecord` names it in a reader's errors.
struct CreateOwnerPayload {
  OptText id;
  std::string name;
  OptText phone;
  int64_t created_at = 0;
  std::string user_id;

  static constexpr const char* kRecord = "CreateOwnerPayload";
  static void fields(auto& p, auto&& f) {
    f("id", p.id), f("name", p.name), f("phone", p.phone), f("created_at", p.created_at), f("user_id", p.user_id);
  }
};
struct UpdateOwnerPayload {
  std::string name;
  OptText phone;
  std::string user_id;

  static constexpr const char* kRecord = "UpdateOwnerPayload";
  static void fields(auto& p, auto&& f) { f("name", p.name), f("phone", p.phone), f("user_id", p.user_id); }
};
struct CreatePetPayload {
  OptText id;
  std::string owner_id, name, species;
  OptText breed;
  std::string user_id;

  static constexpr const char* kRecord = "CreatePetPayload";
  static void fields(auto& p, auto&& f) {
    f("id", p.id), f("owner_id", p.owner_id), f("name", p.name), f("species", p.species), f("breed", p.breed),
        f("user_id", p.user_id);
  }
};
struct UpdatePetPayload {
  std::string name, species;
  OptText breed;
  std::string user_id;

  static constexpr const char* kRecord = "UpdatePetPayload";
  static void fields(auto& p, auto&& f) {
    f("name", p.name), f("species", p.species), f("breed", p.breed), f("user_id", p.user_id);
  }
};
struct CreateMedicalRecordPayload {
  OptText id;
  std::string pet_id;
  OptText notes;
  int64_t date_added = 0;
  std::string user_id;
  std::vector<AdministeredItem> administered_items;

  static constexpr const char* kRecord = "CreateMedicalRecordPayload";
  static void fields(auto& p, auto&& f) {
    f("id", p.id), f("pet_id", p.pet_id), f("notes", p.notes), f("date_added", p.date_added),
        f("user_id", p.user_id), f("administered_items", p.administered_items);
  }
};
struct UpdateMedicalRecordPayload {
  OptText notes;
  std::string user_id;

  static constexpr const char* kRecord = "UpdateMedicalRecordPayload";
  // Keys in byte order.
  static void fields(auto& p, auto&& f) { f("notes", p.notes), f("user_id", p.user_id); }
};
struct SyncAttachmentPayload {
  std::string filename, content_base64;

  // The hub reads this one as it streams in (hub/upload_body.h).
  static constexpr const char* kRecord = "SyncAttachmentPayload";
  static void fields(auto& p, auto&& f) { f("filename", p.filename), f("content_base64", p.content_base64); }
};
struct CreateQueuePayload {
  OptText id;
  std::string pet_id;
  OptText notes;
  int64_t joined_at = 0;
  std::string user_id;

  static constexpr const char* kRecord = "CreateQueuePayload";
  static void fields(auto& p, auto&& f) {
    f("id", p.id), f("pet_id", p.pet_id), f("notes", p.notes), f("joined_at", p.joined_at), f("user_id", p.user_id);
  }
};
struct UpdateQueueStatusPayload {
  std::string status, user_id;

  static constexpr const char* kRecord = "UpdateQueueStatusPayload";
  static void fields(auto& p, auto&& f) { f("status", p.status), f("user_id", p.user_id); }
};
// Also the body of an appointment's update, whose id is not used.
struct CreateAppointmentPayload {
  OptText id;
  std::string pet_id, title;
  int64_t start_time = 0, end_time = 0;
  OptText notes;
  std::string user_id;

  static constexpr const char* kRecord = "CreateAppointmentPayload";
  static void fields(auto& p, auto&& f) {
    f("id", p.id), f("pet_id", p.pet_id), f("title", p.title), f("start_time", p.start_time),
        f("end_time", p.end_time), f("notes", p.notes), f("user_id", p.user_id);
  }
};
struct CreateInvoicePayload {
  OptText id;
  std::string pet_id;
  std::vector<InvoiceItemInput> items;
  std::string user_id;

  static constexpr const char* kRecord = "CreateInvoicePayload";
  static void fields(auto& p, auto&& f) {
    f("id", p.id), f("pet_id", p.pet_id), f("items", p.items), f("user_id", p.user_id);
  }
};
struct AdjustStockPayload {
  int64_t change = 0;
  std::string user_id;

  static constexpr const char* kRecord = "AdjustStockPayload";
  static void fields(auto& p, auto&& f) { f("change", p.change), f("user_id", p.user_id); }
};
struct CreatePrescriptionPayload {
  OptText id;
  std::string pet_id;
  OptText record_id;
  std::string medication_name, dosage, frequency, duration;
  OptText instructions;
  std::string user_id;
  OptText inventory_item_id;
  std::optional<int64_t> quantity;

  static constexpr const char* kRecord = "CreatePrescriptionPayload";
  static void fields(auto& p, auto&& f) {
    f("id", p.id), f("pet_id", p.pet_id), f("record_id", p.record_id), f("medication_name", p.medication_name),
        f("dosage", p.dosage), f("frequency", p.frequency), f("duration", p.duration),
        f("instructions", p.instructions), f("user_id", p.user_id), f("inventory_item_id", p.inventory_item_id),
        f("quantity", p.quantity);
  }
};
struct CreateUserPayload {
  OptText id;
  std::string username, password_clear, role, user_id;

  static constexpr const char* kRecord = "CreateUserPayload";
  static void fields(auto& p, auto&& f) {
    f("id", p.id), f("username", p.username), f("password_clear", p.password_clear), f("role", p.role),
        f("user_id", p.user_id);
  }
};
struct UpdateUserRolePayload {
  std::string role, user_id;

  static constexpr const char* kRecord = "UpdateUserRolePayload";
  static void fields(auto& p, auto&& f) { f("role", p.role), f("user_id", p.user_id); }
};
struct ResetUserPasswordPayload {
  std::string temporary_password, user_id;

  static constexpr const char* kRecord = "ResetUserPasswordPayload";
  static void fields(auto& p, auto&& f) { f("temporary_password", p.temporary_password), f("user_id", p.user_id); }
};
struct PasswordChangePayload {
  std::string new_password, old_password, user_id;

  static constexpr const char* kRecord = "PasswordChangePayload";
  // Keys in byte order.
  static void fields(auto& p, auto&& f) {
    f("new_password", p.new_password), f("old_password", p.old_password), f("user_id", p.user_id);
  }
};

// A payload's member as its JSON value.
json payload_value(const std::string& v);
json payload_value(const OptText& v);
json payload_value(int64_t v);
json payload_value(const std::optional<int64_t>& v);
json payload_value(const std::vector<AdministeredItem>& v);
json payload_value(const std::vector<InvoiceItemInput>& v);
// The compact text, or throws CmdError with the writer's message (text that
// is not valid UTF-8).
std::string payload_text(const json& j);

// The payload's JSON text, members in the order of its `fields`; throws as
// payload_text.
template <class P>
  requires requires { P::kRecord; }
std::string to_json_text(const P& p) {
  json j = json::object();
  P::fields(p, [&j](const char* name, const auto& member) { j[name] = payload_value(member); });
  return payload_text(j);
}

// A member read back from a payload's JSON value; throws
// nlohmann::json::exception when it is of another kind.
void read_payload_value(const json& j, std::string& out);
void read_payload_value(const json& j, OptText& out);
void read_payload_value(const json& j, int64_t& out);
void read_payload_value(const json& j, std::optional<int64_t>& out);
void read_payload_value(const json& j, std::vector<AdministeredItem>& out);
void read_payload_value(const json& j, std::vector<InvoiceItemInput>& out);

// A payload read back from the text this desk queued, by the same field
// list (an absent member reads as null). Throws nlohmann::json::exception
// when the text is not such a payload. The hub reads a peer's body more
// strictly, with read_payload (hub/json_body.h).
template <class P>
  requires requires { P::kRecord; }
P from_json_text(std::string_view text) {
  json j = json::parse(text);
  if (!j.is_object()) throw json::type_error::create(302, "a payload is a JSON object", &j);
  P p;
  P::fields(p, [&j](const char* name, auto& member) {
    auto it = j.find(name);
    read_payload_value(it == j.end() ? json() : *it, member);
  });
  return p;
}

// `UserQuery` (every delete route) and `PayInvoicePayload`: {"user_id":...}.
std::string build_user_query_payload(const std::string& user_id);

}  // namespace kestrova
