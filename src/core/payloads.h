// The change payloads a spoke queues for its hub, and the hub's routes read.
// Each is written as compact JSON with its members in a fixed order, an
// absent value written as null, amounts in shortest round-trip form
// (12.0 for a whole amount).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"

namespace kestrova {

using OptText = std::optional<std::string>;

struct CreateOwnerPayload {
  OptText id;
  std::string name;
  OptText phone;
  int64_t created_at = 0;
  std::string user_id;
};
struct UpdateOwnerPayload {
  std::string name;
  OptText phone;
  std::string user_id;
};
struct CreatePetPayload {
  OptText id;
  std::string owner_id, name, species;
  OptText breed;
  std::string user_id;
};
struct UpdatePetPayload {
  std::string name, species;
  OptText breed;
  std::string user_id;
};
struct CreateMedicalRecordPayload {
  OptText id;
  std::string pet_id;
  OptText notes;
  int64_t date_added = 0;
  std::string user_id;
  std::vector<AdministeredItem> administered_items;
};
struct UpdateMedicalRecordPayload {
  OptText notes;
  std::string user_id;
};
struct SyncAttachmentPayload {
  std::string filename, content_base64;
};
struct CreateQueuePayload {
  OptText id;
  std::string pet_id;
  OptText notes;
  int64_t joined_at = 0;
  std::string user_id;
};
struct UpdateQueueStatusPayload {
  std::string status, user_id;
};
struct CreateAppointmentPayload {
  OptText id;
  std::string pet_id, title;
  int64_t start_time = 0, end_time = 0;
  OptText notes;
  std::string user_id;
};
struct CreateInvoicePayload {
  OptText id;
  std::string pet_id;
  std::vector<InvoiceItemInput> items;
  std::string user_id;
};
struct AdjustStockPayload {
  int64_t change = 0;
  std::string user_id;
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
};
struct CreateUserPayload {
  OptText id;
  std::string username, password_clear, role, user_id;
};
struct UpdateUserRolePayload {
  std::string role, user_id;
};
struct ResetUserPasswordPayload {
  std::string temporary_password, user_id;
};
struct PasswordChangePayload {
  std::string new_password, old_password, user_id;
};

// Serializers: the JSON text, or throws CmdError with the writer's message
// (text that is not valid UTF-8).
std::string to_json_text(const CreateOwnerPayload&);
std::string to_json_text(const UpdateOwnerPayload&);
std::string to_json_text(const CreatePetPayload&);
std::string to_json_text(const UpdatePetPayload&);
std::string to_json_text(const CreateMedicalRecordPayload&);
std::string to_json_text(const UpdateMedicalRecordPayload&);
std::string to_json_text(const SyncAttachmentPayload&);
std::string to_json_text(const CreateQueuePayload&);
std::string to_json_text(const UpdateQueueStatusPayload&);
std::string to_json_text(const CreateAppointmentPayload&);
std::string to_json_text(const CreateInvoicePayload&);
std::string to_json_text(const AdjustStockPayload&);
std::string to_json_text(const CreatePrescriptionPayload&);
std::string to_json_text(const CreateUserPayload&);
std::string to_json_text(const UpdateUserRolePayload&);
std::string to_json_text(const ResetUserPasswordPayload&);
std::string to_json_text(const PasswordChangePayload&);
// `UserQuery` (every delete route) and `PayInvoicePayload`: {"user_id":...}.
std::string build_user_query_payload(const std::string& user_id);

}  // namespace kestrova
