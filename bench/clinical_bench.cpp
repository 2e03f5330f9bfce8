// The clinical commands at clinic scale, through the dispatcher as the page
// calls them: a medical record with five administered items, the first page
// of a searched invoice list (and its count) among 200,000 invoices, and one
// pet's prescriptions among 500,000.
#include <benchmark/benchmark.h>

#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

// Both the pet rows and the modulus in the fills below use this, so the generated pet_id values
// stay within P-1 to P-50000.
constexpr int kPets = 50000;

// The lock is held only until the SQL has run, so it is free again before a later app.call.
void exec(TestApp& app, const std::string& sql) {
  auto l = app.lock();
  l.db().exec(sql);
}

// One owner and kPets pets named "Pet <n>".
void add_pets(TestApp& app) {
  // The owner goes in first because each pet's owner_id names it; the recursive query then counts
  // from 1 to kPets.
  exec(app, "INSERT INTO owners (id, name, phone, created_at) VALUES ('O-1', 'Owner', NULL, 1);"
            "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < " + std::to_string(kPets) +
            ") INSERT INTO pets (id, owner_id, name, species, breed) SELECT 'P-' || n, 'O-1', 'Pet ' || n, 'dog', "
            "NULL FROM s");
}

// Marks the run as failed with the answer's body as its message. It does not leave the caller's
// loop body, so what follows still runs in that iteration.
void fail_on_error(benchmark::State& state, const Answer& a) {
  if (!a.ok) state.SkipWithError(a.body.c_str());
}

void BM_CreateMedicalRecordFiveItems(benchmark::State& state) {
  TestApp app;
  add_pets(app);
  json items = json::array();
  for (int i = 1; i <= 5; ++i) {
    std::string id = "I-" + std::to_string(i);
    // Each call asks for one unit of each item, so a stock this large cannot run out however many
    // iterations are run.
    exec(app, "INSERT INTO inventory (id, name, item_type, stock, unit) VALUES ('" + id + "', 'Item " +
                  std::to_string(i) + "', 'medication', 1000000000000, 'units')");
    items.push_back(json::array({id, 1}));
  }
  json args = {{"petId", "P-1"}, {"notes", "Routine check"}, {"dateAdded", 1700000000},
               {"sessionToken", app.admin_token()}, {"administeredItems", items}};
  for (auto _ : state) fail_on_error(state, app.call("create_medical_record", args));
}
BENCHMARK(BM_CreateMedicalRecordFiveItems)->Unit(benchmark::kMillisecond);

struct InvoiceClinic {
  TestApp app;
  std::string token;
  InvoiceClinic() {
    add_pets(app);
    // The multiplier is odd, so the product modulo 2^32 differs for each n: ids are unique but not
    // in insertion order (n = 1 gives KD-9E3779B1, n = 2 gives KD-3C6EF362). 7919 shares no factor
    // with 50000, so the invoices spread evenly, four to a pet; n = 1 goes to P-7920.
    exec(app, "BEGIN;"
              "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 200000) "
              "INSERT INTO invoices (id, pet_id, total_amount, status, created_at) "
              "SELECT printf('KD-%08X', n * 2654435761 % 4294967296), 'P-' || (n * 7919 % " +
                  std::to_string(kPets) + " + 1), n % 500 + 0.5, 'unpaid', 1700000000 + n FROM s;"
              "COMMIT;");
    token = app.admin_token();
  }
};

// Built on first use and kept for both invoice benches and all their arguments, so the 200,000
// rows are filled once. A bench that changed them would alter what later runs measure.
InvoiceClinic& invoice_clinic() {
  static InvoiceClinic c;
  return c;
}

// state.range(0): 0 = a search met on every few rows ("Pet 1"), 1 = one that
// matches nothing, so the whole table is read.
const char* invoice_search(benchmark::State& state) { return state.range(0) == 0 ? "Pet 1" : "Nobody"; }

void BM_GetInvoicesFirstPageSearched(benchmark::State& state) {
  auto& c = invoice_clinic();
  json args = {{"limit", 20}, {"offset", 0}, {"search", invoice_search(state)}, {"sessionToken", c.token}};
  for (auto _ : state) fail_on_error(state, c.app.call("get_invoices", args));
}
BENCHMARK(BM_GetInvoicesFirstPageSearched)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GetInvoicesCountSearched(benchmark::State& state) {
  auto& c = invoice_clinic();
  json args = {{"search", invoice_search(state)}, {"sessionToken", c.token}};
  for (auto _ : state) fail_on_error(state, c.app.call("get_invoices_count", args));
}
BENCHMARK(BM_GetInvoicesCountSearched)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GetPrescriptionsForOnePet(benchmark::State& state) {
  TestApp app;
  add_pets(app);
  // Ids and pets are spread as for the invoices: 500,000 rows over 50,000 pets is ten for each.
  exec(app, "BEGIN;"
            "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 500000) "
            "INSERT INTO prescriptions (id, pet_id, record_id, medication_name, dosage, frequency, duration, "
            "instructions, created_at) SELECT printf('KD-%08X', n * 2654435761 % 4294967296), 'P-' || (n * 7919 % " +
                std::to_string(kPets) + " + 1), NULL, 'Medication ' || (n % 300), '1 tab', 'daily', '7 days', NULL, "
                "1700000000 + n FROM s;"
                "COMMIT;");
  {
    // The list must reach one pet's rows through the pet_id index.
    auto l = app.lock();
    // This plans the query as written here, so a change to the command's own query has to be
    // repeated by hand.
    Stmt st(l.db(), "EXPLAIN QUERY PLAN SELECT pr.id FROM prescriptions pr LEFT JOIN pets p ON pr.pet_id = p.id "
                    "WHERE pr.pet_id = ?1 LIMIT ?2 OFFSET ?3");
    // Column 3 of a query plan row is its readable detail, which names the index used.
    std::string plan;
    while (st.step()) plan += st.text(3) + "; ";
    if (plan.find("idx_prescriptions_pet_id") == std::string::npos) state.SkipWithError(("no index: " + plan).c_str());
  }
  json args = {{"petId", "P-4242"}, {"sessionToken", app.admin_token()}};
  size_t rows = 0;
  for (auto _ : state) {
    Answer a = app.call("get_prescriptions", args);
    fail_on_error(state, a);
    // Parsing happens inside the timed loop, so the figure covers it as well as the call.
    rows = json::parse(a.body).size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_GetPrescriptionsForOnePet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
