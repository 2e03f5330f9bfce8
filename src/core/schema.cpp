#include "core/schema.h"

#include "core/errors.h"
#include "core/ids.h"
#include "core/password.h"

namespace kestrova {

namespace {

const char* const kCreate[] = {
    "CREATE TABLE IF NOT EXISTS owners (id TEXT PRIMARY KEY, name TEXT NOT NULL, phone TEXT, created_at INTEGER NOT "
    "NULL)",
    "CREATE TABLE IF NOT EXISTS pets (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, name TEXT NOT NULL, species TEXT "
    "NOT NULL, breed TEXT, FOREIGN KEY(owner_id) REFERENCES owners(id))",
    "CREATE TABLE IF NOT EXISTS medical_records (id TEXT PRIMARY KEY, pet_id TEXT NOT NULL, notes TEXT, date_added "
    "INTEGER NOT NULL, attachments TEXT NOT NULL DEFAULT '[]', FOREIGN KEY(pet_id) REFERENCES pets(id))",
    "CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, hashed_pw TEXT NOT NULL, "
    "role TEXT NOT NULL DEFAULT 'staff', created_at INTEGER NOT NULL, password_changed INTEGER NOT NULL DEFAULT 0, "
    "failed_attempts INTEGER NOT NULL DEFAULT 0, lockout_until INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS settings (id INTEGER PRIMARY KEY AUTOINCREMENT, machine_id TEXT, clinic_name TEXT)",
    "CREATE TABLE IF NOT EXISTS clinic_queue (id TEXT PRIMARY KEY, pet_id TEXT NOT NULL, status TEXT NOT NULL "
    "DEFAULT 'waiting', joined_at INTEGER NOT NULL, notes TEXT, FOREIGN KEY(pet_id) REFERENCES pets(id))",
    "CREATE TABLE IF NOT EXISTS appointments (id TEXT PRIMARY KEY, pet_id TEXT NOT NULL, title TEXT NOT NULL, "
    "start_time INTEGER NOT NULL, end_time INTEGER NOT NULL, notes TEXT, FOREIGN KEY(pet_id) REFERENCES pets(id))",
    "CREATE INDEX IF NOT EXISTS idx_owners_name ON owners(name)",
    "CREATE INDEX IF NOT EXISTS idx_owners_phone ON owners(phone)",
    "CREATE INDEX IF NOT EXISTS idx_pets_owner_id ON pets(owner_id)",
    "CREATE INDEX IF NOT EXISTS idx_pets_name ON pets(name)",
    "CREATE INDEX IF NOT EXISTS idx_medical_records_pet_id ON medical_records(pet_id)",
    "CREATE TABLE IF NOT EXISTS invoices (id TEXT PRIMARY KEY, pet_id TEXT NOT NULL, total_amount REAL NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'unpaid', created_at INTEGER NOT NULL, FOREIGN KEY(pet_id) REFERENCES pets(id))",
    "CREATE TABLE IF NOT EXISTS invoice_items (id TEXT PRIMARY KEY, invoice_id TEXT NOT NULL, description TEXT NOT "
    "NULL, amount REAL NOT NULL, FOREIGN KEY(invoice_id) REFERENCES invoices(id))",
    "CREATE TABLE IF NOT EXISTS inventory (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, item_type TEXT NOT NULL, "
    "stock INTEGER NOT NULL DEFAULT 0, unit TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS prescriptions (id TEXT PRIMARY KEY, pet_id TEXT NOT NULL, record_id TEXT, "
    "medication_name TEXT NOT NULL, dosage TEXT NOT NULL, frequency TEXT NOT NULL, duration TEXT NOT NULL, "
    "instructions TEXT, created_at INTEGER NOT NULL, FOREIGN KEY(pet_id) REFERENCES pets(id), FOREIGN KEY(record_id) "
    "REFERENCES medical_records(id))",
    "CREATE TABLE IF NOT EXISTS audit_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, action TEXT "
    "NOT NULL, target_id TEXT NOT NULL, details TEXT NOT NULL, timestamp INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_invoices_pet_id ON invoices(pet_id)",
    "CREATE INDEX IF NOT EXISTS idx_invoice_items_invoice_id ON invoice_items(invoice_id)",
    "CREATE INDEX IF NOT EXISTS idx_prescriptions_pet_id ON prescriptions(pet_id)",
    "CREATE INDEX IF NOT EXISTS idx_prescriptions_record_id ON prescriptions(record_id)",
    "CREATE TABLE IF NOT EXISTS pending_changes (id INTEGER PRIMARY KEY AUTOINCREMENT, endpoint TEXT NOT NULL, "
    "method TEXT NOT NULL, payload TEXT NOT NULL, created_at INTEGER NOT NULL, synced INTEGER NOT NULL DEFAULT 0, "
    "change_id TEXT)",
    "CREATE TABLE IF NOT EXISTS network_config (id INTEGER PRIMARY KEY, mode TEXT NOT NULL DEFAULT 'standalone', "
    "hub_ip TEXT, hub_port INTEGER DEFAULT 7890, auth_token TEXT)",
    "CREATE TABLE IF NOT EXISTS cloud_settings (id INTEGER PRIMARY KEY, last_backup_at INTEGER)",
    // Beside the listed ones: the audit page and pruning read by time, and
    // a pet's deletion finds its queue and appointment rows by pet.
    "CREATE INDEX IF NOT EXISTS idx_audit_logs_timestamp ON audit_logs(timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_clinic_queue_pet_id ON clinic_queue(pet_id)",
    "CREATE INDEX IF NOT EXISTS idx_appointments_pet_id ON appointments(pet_id)",
    // A hub's memory of the link: the nonces of admitted envelopes and the
    // answers to changes named by their spokes (kept 30 days).
    "CREATE TABLE IF NOT EXISTS hub_nonces (nonce TEXT PRIMARY KEY, seen_at INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS hub_change_ids (change_id TEXT PRIMARY KEY, status INTEGER NOT NULL, "
    "body TEXT NOT NULL, seen_at INTEGER NOT NULL, method TEXT, path TEXT, user_id TEXT) WITHOUT ROWID",
};

// Files of earlier versions brought up to the schema above: each column
// added here is also in its table's CREATE statement, so a fresh file, an
// import's clean copy (made from the CREATE statements alone) and a
// migrated file have the same columns.
const char* const kMigrations[] = {
    "ALTER TABLE settings ADD COLUMN machine_id TEXT",
    "ALTER TABLE settings ADD COLUMN clinic_name TEXT",
    "ALTER TABLE users ADD COLUMN password_changed INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE users ADD COLUMN failed_attempts INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE users ADD COLUMN lockout_until INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE medical_records ADD COLUMN attachments TEXT NOT NULL DEFAULT '[]'",
    // The change's own id, sent as X-Change-ID; rows queued before it have none.
    "ALTER TABLE pending_changes ADD COLUMN change_id TEXT",
    // What a hub's recorded change was given for; rows recorded before
    // have none and still answer their change.
    "ALTER TABLE hub_change_ids ADD COLUMN method TEXT",
    "ALTER TABLE hub_change_ids ADD COLUMN path TEXT",
    "ALTER TABLE hub_change_ids ADD COLUMN user_id TEXT",
};

// A token that configurations stored by earlier versions may still hold;
// every such installation shared it, so it is replaced at first sight.
constexpr const char* kLegacyToken = "MARLOWE-NET-PASS01";

int64_t count_or_zero(Db& db, const char* sql) {
  try {
    Stmt st(db, sql);
    return st.step() ? st.int64(0) : 0;
  } catch (const DbError&) {
    return 0;
  }
}

// The schema itself, in a database of its own in memory, to read back.
Db schema_in_memory() {
  Db mem = Db::open(":memory:");
  for (const char* sql : kCreate) mem.exec(sql);
  return mem;
}

const char* const kOurTables = "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%'";

}  // namespace

std::map<std::string, std::set<std::string>> required_columns() {
  Db mem = schema_in_memory();
  std::map<std::string, std::set<std::string>> out;
  Stmt tables(mem, kOurTables);
  while (tables.step()) {
    std::string t = tables.text(0);
    Stmt cols(mem, "SELECT name FROM pragma_table_info(?1)");
    cols.bind(1, t);
    while (cols.step()) out[t].insert(cols.text(0));
  }
  // "ALTER TABLE <table> ADD COLUMN <column> ...": not required.
  for (std::string m : kMigrations) {
    size_t t0 = std::string("ALTER TABLE ").size(), t1 = m.find(' ', t0);
    size_t c0 = m.find("ADD COLUMN ") + std::string("ADD COLUMN ").size(), c1 = m.find(' ', c0);
    out[m.substr(t0, t1 - t0)].erase(m.substr(c0, c1 - c0));
  }
  return out;
}

ColumnRules column_rules() {
  Db mem = schema_in_memory();
  ColumnRules out;
  Stmt tables(mem, kOurTables);
  while (tables.step()) {
    std::string t = tables.text(0);
    Stmt cols(mem,
              "SELECT c.name, upper(c.type), c.\"notnull\", c.pk, c.name IN (SELECT \"from\" FROM "
              "pragma_foreign_key_list(?1)), c.name IN (SELECT ii.name FROM pragma_index_list(?1) AS il, "
              "pragma_index_info(il.name) AS ii WHERE il.\"unique\") FROM pragma_table_info(?1) AS c ORDER BY c.cid");
    cols.bind(1, t);
    while (cols.step()) {
      std::string type = cols.text(1);
      ColumnRule r;
      r.name = cols.text(0);
      r.kind = type == "INTEGER" ? ColumnRule::Kind::Integer
               : type == "REAL"  ? ColumnRule::Kind::Real
                                 : ColumnRule::Kind::Text;
      bool primary = cols.int64(3) != 0;
      // SQLite lets a TEXT primary key hold NULL; our readers do not.
      r.not_null = cols.int64(2) != 0 || primary;
      r.key = primary || cols.int64(4) != 0 || cols.int64(5) != 0;
      out[t].push_back(std::move(r));
    }
  }
  return out;
}

void create_schema(Db& db) {
  for (const char* sql : kCreate) or_fail("Failed to create table", [&] { db.exec(sql); });
}

void create_schema_tables(Db& db) {
  for (const char* sql : kCreate)
    if (std::string_view(sql).starts_with("CREATE TABLE")) db.exec(sql);
}

void create_schema_indexes(Db& db) {
  for (const char* sql : kCreate)
    if (!std::string_view(sql).starts_with("CREATE TABLE")) db.exec(sql);
}

void run_migrations(Db& db) {
  for (const char* sql : kMigrations) {
    try {
      db.exec(sql);
    } catch (const DbError& e) {
      // The column is there already (a database made by this version, or
      // migrated before). Any other failure would leave a schema the
      // commands cannot use, so start-up ends with it.
      if (std::string_view(e.what()).starts_with("duplicate column name")) continue;
      throw CmdError(std::string("Failed to migrate the database (") + sql + "): " + e.what());
    }
  }
}

void seed_rows(Db& db, int64_t now, const std::function<std::string()>& initial_admin_password) {
  if (count_or_zero(db, "SELECT COUNT(*) FROM users") == 0) {
    std::string hash = hash_password(initial_admin_password());
    or_fail("Failed to insert admin user", [&] {
      db.run("INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed) VALUES (?1, ?2, ?3, ?4, "
             "?5, 0)",
             {"U-000001", "admin", hash, "admin", now});
    });
  }

  if (count_or_zero(db, "SELECT COUNT(*) FROM network_config") == 0) {
    or_fail("Failed to insert default network config", [&] {
      db.run("INSERT INTO network_config (id, mode, hub_ip, hub_port, auth_token) VALUES (1, 'standalone', "
             "'127.0.0.1', 7890, ?1)",
             {generate_lan_token()});
    });
  } else {
    ignore_failure<DbError>("the old shared token is replaced at the next start", [&] {
      Stmt st(db, "SELECT auth_token FROM network_config WHERE id = 1");
      if (query_single_text(st) == kLegacyToken)
        db.run("UPDATE network_config SET auth_token = ?1 WHERE id = 1", {generate_lan_token()});
    });
  }

  if (count_or_zero(db, "SELECT COUNT(*) FROM settings") == 0) {
    or_fail("Failed to insert settings row",
            [&] { db.exec("INSERT INTO settings (machine_id, clinic_name) VALUES (NULL, NULL)"); });
  }
}

}  // namespace kestrova
