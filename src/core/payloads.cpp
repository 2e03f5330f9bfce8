#include "core/payloads.h"

#include "core/errors.h"

namespace kestrova {

namespace {

json opt(const OptText& s) { return s ? json(*s) : json(nullptr); }

std::string dump(const json& j) {
  try {
    return j.dump();
  } catch (const json::exception& e) {
    throw CmdError(e.what());
  }
}

}  // namespace

std::string to_json_text(const CreateOwnerPayload& p) {
  json j;
  j["id"] = opt(p.id);
  j["name"] = p.name;
  j["phone"] = opt(p.phone);
  j["created_at"] = p.created_at;
  j["user_id"] = p.user_id;
  return dump(j);
}

std::string to_json_text(const UpdateOwnerPayload& p) {
  json j;
  j["name"] = p.name;
  j["phone"] = opt(p.phone);
  j["user_id"] = p.user_id;
  return dump(j);
}

std::string to_json_text(const CreatePetPayload& p) {
  json j;
  j["id"] = opt(p.id);
  j["owner_id"] = p.owner_id;
  j["name"] = p.name;
  j["species"] = p.species;
  j["breed"] = opt(p.breed);
  j["user_id"] = p.user_id;
  return dump(j);
}

std::string to_json_text(const UpdatePetPayload& p) {
  json j;
  j["name"] = p.name;
  j["species"] = p.species;
  j["breed"] = opt(p.breed);
  j["user_id"] = p.user_id;
  return dump(j);
}

std::string to_json_text(const CreateMedicalRecordPayload& p) {
  json j;
  j["id"] = opt(p.id);
  j["pet_id"] = p.pet_id;
  j["notes"] = opt(p.notes);
  j["date_added"] = p.date_added;
  j["user_id"] = p.user_id;
  json items = json::array();
  for (const auto& it : p.administered_items) items.push_back(json::array({it.item_id, it.quantity}));
  j["administered_items"] = items;
  return dump(j);
}

std::string to_json_text(const UpdateMedicalRecordPayload& p) {
  json j;  // keys in byte order
  j["notes"] = opt(p.notes);
  j["user_id"] = p.user_id;
  return dump(j);
}

std::string to_json_text(const SyncAttachmentPayload& p) {
  json j;
  j["filename"] = p.filename;
  j["content_base64"] = p.content_base64;
  return dump(j);
}

std::string to_json_text(const CreateQueuePayload& p) {
  json j;
  j["id"] = opt(p.id);
  j["pet_id"] = p.pet_id;
  j["notes"] = opt(p.notes);
  j["joined_at"] = p.joined_at;
  j["user_id"] = p.user_id;
  return dump(j);
}

std::string to_json_text(const UpdateQueueStatusPayload& p) {
  json j;
  j["status"] = p.status;
  j["user_id"] = p.user_id;
  return dump(j);
}

std::string to_json_text(const CreateAppointmentPayload& p) {
  json j;
  j["id"] = opt(p.id);
  j["pet_id"] = p.pet_id;
  j["title"] = p.title;
  j["start_time"] = p.start_time;
  j["end_time"] = p.end_time;
  j["notes"] = opt(p.notes);
  j["user_id"] = p.user_id;
  return dump(j);
}

std::string to_json_text(const CreateInvoicePayload& p) {
  json j;
  j["id"] = opt(p.id);
  j["pet_id"] = p.pet_id;
  json items = json::array();
  for (const auto& it : p.items) items.push_back(json::array({it.description, it.amount}));
  j["items"] = items;
  j["user_id"] = p.user_id;
  return dump(j);
}

std::string to_json_text(const AdjustStockPayload& p) {
  json j;
  j["change"] = p.change;
  j["user_id"] = p.user_id;
  return dump(j);
}

std::string to_json_text(const CreatePrescriptionPayload& p) {
  json j;
  j["id"] = opt(p.id);
  j["pet_id"] = p.pet_id;
  j["record_id"] = opt(p.record_id);
  j["medication_name"] = p.medication_name;
  j["dosage"] = p.dosage;
  j["frequency"] = p.frequency;
  j["duration"] = p.duration;
  j["instructions"] = opt(p.instructions);
  j["user_id"] = p.user_id;
  j["inventory_item_id"] = opt(p.inventory_item_id);
  j["quantity"] = p.quantity ? json(*p.quantity) : json(nullptr);
  return dump(j);
}

std::string to_json_text(const CreateUserPayload& p) {
  json j;
  j["id"] = opt(p.id);
  j["username"] = p.username;
  j["password_clear"] = p.password_clear;
  j["role"] = p.role;
  j["user_id"] = p.user_id;
  return dump(j);
}

std::string to_json_text(const UpdateUserRolePayload& p) {
  json j;
  j["role"] = p.role;
  j["user_id"] = p.user_id;
  return dump(j);
}

std::string to_json_text(const ResetUserPasswordPayload& p) {
  json j;
  j["temporary_password"] = p.temporary_password;
  j["user_id"] = p.user_id;
  return dump(j);
}

std::string to_json_text(const PasswordChangePayload& p) {
  json j;  // keys in byte order
  j["new_password"] = p.new_password;
  j["old_password"] = p.old_password;
  j["user_id"] = p.user_id;
  return dump(j);
}

std::string build_user_query_payload(const std::string& user_id) {
  json j;
  j["user_id"] = user_id;
  return dump(j);
}

}  // namespace kestrova
