// The full snapshot a spoke pulls from its hub, defined once for the hub's
// writer and the spoke's reader: one JSON object (SyncData) whose members
// are eleven lists, one per table, each record's members the table's
// columns. The orders here are the wire's: the members of SyncData (also a
// reload's insert order, parents first) and the members of each record.
// Peers of other versions read and write this shape, so it never changes.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace kestrova {

// A column's kind on the wire, as the hub writes it and the spoke takes it.
enum class SyncKind {
  Text,          // a JSON string
  NullableText,  // a string or null (SQL NULL); absent reads as null
  Integer,       // a JSON number with no fraction or exponent, in int64
  Real,          // any JSON number; written in shortest round-trip form
  Flag,          // true or false, stored as 1 or 0
  AuditId,       // stored as an integer, written as a string holding it; an
                 // integer or such a string is read
};

struct SyncColumn {
  const char* name;
  SyncKind kind;
};

// One list of the snapshot: its member name, which is also the table's, the
// record's name (for error texts) and the columns in member order.
struct SyncTableDef {
  const char* member;
  const char* record;
  std::span<const SyncColumn> columns;
};

namespace sync_columns {

using K = SyncKind;

inline constexpr SyncColumn kUsers[] = {
    {"id", K::Text},           {"username", K::Text},         {"hashed_pw", K::Text},
    {"role", K::Text},         {"created_at", K::Integer},    {"password_changed", K::Flag},
    {"failed_attempts", K::Integer}, {"lockout_until", K::Integer}};
inline constexpr SyncColumn kOwners[] = {
    {"id", K::Text}, {"name", K::Text}, {"phone", K::NullableText}, {"created_at", K::Integer}};
inline constexpr SyncColumn kInventory[] = {
    {"id", K::Text}, {"name", K::Text}, {"item_type", K::Text}, {"stock", K::Integer}, {"unit", K::Text}};
inline constexpr SyncColumn kPets[] = {
    {"id", K::Text}, {"owner_id", K::Text}, {"name", K::Text}, {"species", K::Text}, {"breed", K::NullableText}};
inline constexpr SyncColumn kQueue[] = {
    {"id", K::Text}, {"pet_id", K::Text}, {"status", K::Text}, {"joined_at", K::Integer}, {"notes", K::NullableText}};
inline constexpr SyncColumn kAppointments[] = {
    {"id", K::Text},           {"pet_id", K::Text},       {"title", K::Text},
    {"start_time", K::Integer}, {"end_time", K::Integer}, {"notes", K::NullableText}};
inline constexpr SyncColumn kRecords[] = {{"id", K::Text},
                                          {"pet_id", K::Text},
                                          {"notes", K::NullableText},
                                          {"date_added", K::Integer},
                                          {"attachments", K::NullableText}};
inline constexpr SyncColumn kInvoices[] = {
    {"id", K::Text}, {"pet_id", K::Text}, {"total_amount", K::Real}, {"status", K::Text}, {"created_at", K::Integer}};
inline constexpr SyncColumn kInvoiceItems[] = {
    {"id", K::Text}, {"invoice_id", K::Text}, {"description", K::Text}, {"amount", K::Real}};
inline constexpr SyncColumn kPrescriptions[] = {{"id", K::Text},
                                                {"pet_id", K::Text},
                                                {"record_id", K::NullableText},
                                                {"medication_name", K::Text},
                                                {"dosage", K::Text},
                                                {"frequency", K::Text},
                                                {"duration", K::Text},
                                                {"instructions", K::NullableText},
                                                {"created_at", K::Integer}};
inline constexpr SyncColumn kAuditLogs[] = {
    {"id", K::AuditId},            {"user_id", K::Text}, {"action", K::Text},
    {"target_id", K::NullableText}, {"details", K::Text}, {"timestamp", K::Integer}};

}  // namespace sync_columns

inline constexpr size_t kSyncTableCount = 11;

// Kept in the header so the reader's per-member lookups compile to plain
// loads.
inline constexpr std::array<SyncTableDef, kSyncTableCount> kSyncTables = {{
    {"users", "SyncUser", sync_columns::kUsers},
    {"owners", "SyncOwner", sync_columns::kOwners},
    {"inventory", "SyncInventory", sync_columns::kInventory},
    {"pets", "SyncPet", sync_columns::kPets},
    {"clinic_queue", "SyncClinicQueue", sync_columns::kQueue},
    {"appointments", "SyncAppointment", sync_columns::kAppointments},
    {"medical_records", "SyncMedicalRecord", sync_columns::kRecords},
    {"invoices", "SyncInvoice", sync_columns::kInvoices},
    {"invoice_items", "SyncInvoiceItem", sync_columns::kInvoiceItems},
    {"prescriptions", "SyncPrescription", sync_columns::kPrescriptions},
    {"audit_logs", "SyncAuditLog", sync_columns::kAuditLogs},
}};

inline const std::array<SyncTableDef, kSyncTableCount>& sync_tables() { return kSyncTables; }

// Our own pull names the desk's unsent change ids in its request
// (`unsent_change_ids`, an array of texts), and our hub then adds one member
// after the eleven lists, read in the same transaction as they were: the
// ids among them it has recorded, each with the route it was recorded for
// and the status it answered. A change listed with a 2xx is in the
// snapshot already, so the desk settles it as its replay would instead of
// applying it again. A request that names none gets no such member, so a
// peer's answer keeps the shape above; a reader that does not know the
// member skips it.
inline constexpr const char* kUnsentChangeIds = "unsent_change_ids";
namespace sync_columns {
inline constexpr SyncColumn kRecordedChanges[] = {
    {"change_id", K::Text}, {"method", K::NullableText}, {"path", K::NullableText}, {"status", K::Integer}};
}  // namespace sync_columns
inline constexpr SyncTableDef kRecordedChanges = {"recorded_changes", "SyncRecordedChange",
                                                  sync_columns::kRecordedChanges};
// Its number where the readers number the lists: after the eleven.
inline constexpr size_t kRecordedChangesList = kSyncTableCount;

// The most columns any record has (the readers keep per-record bit sets).
inline constexpr size_t kSyncMaxColumns = [] {
  size_t most = 0;
  for (const auto& t : kSyncTables)
    if (t.columns.size() > most) most = t.columns.size();
  return most;
}();

}  // namespace kestrova
