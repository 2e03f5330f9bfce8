// Each change counts once on the hub: a captured envelope sent again is
// refused, also after a restart, and a change re-sent under its id is
// answered again without being applied again. A request bound by its
// sender counts only where and when it was sent. Requests as peers built
// without either send them are served as before. Then the requests a peer
// may send that this system's own spokes do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>

#include "core/base64.h"
#include "hub_writes.h"
#include "link/binding.h"
#include "link/envelope.h"

using namespace kestrova;
using namespace kestrova::test;
using njson = nlohmann::json;

namespace {

class HubLinkMarks : public HubWrites {
 protected:
  void SetUp() override {
    HubWrites::SetUp();
    exec("INSERT INTO inventory VALUES ('V1', 'Amoxicillin', 'medication', 10, 'tablets')");
  }
  // One envelope exactly as given, with an optional change id.
  long raw(const std::string& method, const std::string& target, const std::string& envelope,
           const std::string& change_id = "", std::string* body = nullptr) {
    std::vector<std::string> headers = {"Content-Type: application/json", "X-Machine-ID: ABCD-0123"};
    if (!change_id.empty()) headers.push_back("X-Change-ID: " + change_id);
    auto r = http_request(method, base_ + target, envelope, headers);
    if (body) {
      auto opened = r.body.empty() ? std::nullopt : open_envelope(r.body);
      *body = opened ? *opened : r.body;
    }
    return r.status;
  }
  int64_t stock() { return count("SELECT stock FROM inventory WHERE id = 'V1'"); }
  const std::string deduct = njson{{"change", -1}, {"user_id", kVetId}}.dump();
};

TEST_F(HubLinkMarks, AnEnvelopeIsTakenOnceEvenAcrossARestart) {
  std::string captured = seal(deduct);
  std::string owner = seal(njson{{"name", "Once"}, {"created_at", 1}, {"user_id", kStaffId}}.dump());
  EXPECT_EQ(raw("PATCH", "/inventory/V1", captured), 200);
  EXPECT_EQ(raw("POST", "/owners", owner), 200);
  EXPECT_EQ(raw("PATCH", "/inventory/V1", captured), 401);
  EXPECT_EQ(raw("POST", "/owners", owner), 401);
  EXPECT_EQ(stock(), 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM owners WHERE name = 'Once'"), 1);

  // A refused write spends its envelope too.
  std::string refused = seal(njson{{"change", -1}, {"user_id", kStaffId}}.dump());
  EXPECT_EQ(raw("PATCH", "/inventory/V1", refused), 403);
  EXPECT_EQ(raw("PATCH", "/inventory/V1", refused), 401);

  hub_.reset();
  hub_ = std::make_unique<HubProcess>(tmp_.path);
  EXPECT_EQ(raw("PATCH", "/inventory/V1", captured), 401);
  EXPECT_EQ(stock(), 9);
  // Reads are not writes: the same ping twice is answered twice.
  std::string ping = seal(R"({"ping":true})");
  EXPECT_EQ(raw("GET", "/queue", ping), 200);
  EXPECT_EQ(raw("GET", "/queue", ping), 200);
}

TEST_F(HubLinkMarks, AChangeSentAgainUnderItsIdIsAnsweredWithoutBeingApplied) {
  const std::string c1 = "6f1c2d3e-0000-4000-8000-000000000001", c2 = "6F1C2D3E-0000-4000-8000-000000000002",
                    c3 = "6f1c2d3e-0000-4000-8000-000000000003";
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct), c1), 200);
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct), c1), 200);
  EXPECT_EQ(stock(), 9);

  std::string first, again;
  std::string create = njson{{"name", "Nia"}, {"created_at", 1}, {"user_id", kStaffId}}.dump();
  EXPECT_EQ(raw("POST", "/owners", seal(create), c2, &first), 200);
  EXPECT_EQ(raw("POST", "/owners", seal(create), lower_ascii(c2), &again), 200);  // one id, whatever its case
  EXPECT_EQ(again, first);  // the id the hub gave it the first time
  EXPECT_EQ(count("SELECT COUNT(*) FROM owners WHERE name = 'Nia'"), 1);

  // The same id for another route or another user is not the same change.
  EXPECT_EQ(raw("PATCH", "/inventory/V2", seal(deduct), c1), 409);
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(njson{{"change", -1}, {"user_id", kAdminId}}.dump()), c1), 409);
  EXPECT_EQ(raw("POST", "/owners", seal(create), c1), 409);
  EXPECT_EQ(count("SELECT COUNT(*) FROM owners WHERE name = 'Nia'"), 1);

  // The role is checked first: a user who lost the role is refused, also
  // for a change answered before.
  exec("UPDATE users SET role = 'staff' WHERE id = 'U-VET'");
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct), c1), 403);
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct), c3), 403);
  exec("UPDATE users SET role = 'vet' WHERE id = 'U-VET'");
  // A refusal binds only the envelope that got it: the change sent again
  // may be taken once it is allowed.
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct), c3), 200);
  EXPECT_EQ(stock(), 8);
  // The same for a refusal given before the route read its user: the
  // accounts' role check comes before the password is hashed.
  const std::string c4 = "6f1c2d3e-0000-4000-8000-000000000004";
  std::string account =
      njson{{"username", "newbie"}, {"password_clear", "Secret123"}, {"role", "staff"}, {"user_id", kVetId}}.dump();
  EXPECT_EQ(raw("POST", "/users", seal(account), c4), 403);
  exec("UPDATE users SET role = 'admin' WHERE id = 'U-VET'");
  EXPECT_EQ(raw("POST", "/users", seal(account), c4), 200);
  exec("UPDATE users SET role = 'vet' WHERE id = 'U-VET'");

  // Without an id every request is a change of its own, as before.
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct)), 200);
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct)), 200);
  EXPECT_EQ(stock(), 6);

  // An id recorded before its route and user were kept still answers.
  exec("INSERT INTO hub_change_ids (change_id, status, body, seen_at) VALUES "
       "('6f1c2d3e-0000-4000-8000-00000000000a', 200, '', CAST(strftime('%s', 'now') AS INTEGER))");
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct), "6f1c2d3e-0000-4000-8000-00000000000a"), 200);
  EXPECT_EQ(stock(), 6);
}

// An id that is not a UUID is refused before anything is written: bytes a
// header cannot hold would be stored as the same text, and an id of any
// length would be kept.
TEST_F(HubLinkMarks, ChangeIdsThatAreNotUuidsAreRefused) {
  for (const std::string& id : {std::string("c-1"), std::string("\x01" "abc"), std::string(61000, 'a'),
                                std::string("6f1c2d3e-0000-4000-8000-00000000000"),
                                std::string("6f1c2d3e-0000-4000-8000-00000000000g"),
                                std::string("6f1c2d3e00000-4000-8000-000000000001")}) {
    SCOPED_TRACE(id.substr(0, 40));
    EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct), id), 400);
  }
  EXPECT_EQ(stock(), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hub_change_ids"), 0);
}

// A request bound by its sender (as our spokes send them) counts only on
// the route it was sealed for, while it is fresh (a read once), under its
// sealed change id; every answer to it is bound to it.
TEST_F(HubLinkMarks, BoundRequestsCountOnlyWhereAndWhenTheyWereSent) {
  const int64_t now = std::time(nullptr), day = 86400;
  const std::string id = "0b7d4c1e-1111-4222-8333-444455556666";
  auto bound = [&](const std::string& method, const std::string& path, int64_t sent_at, std::string payload,
                   std::optional<std::string> change_id = std::nullopt) {
    RequestBinding b{method, path, change_id, sent_at};
    auto head = binding_head(b, payload);
    return seal(head ? *head + payload.substr(1) : payload);
  };
  const std::string fresh_read = bound("GET", "/sync/ping", now - 60, "{}");
  struct Case {
    const char* name;
    std::string method, target, envelope, header_id;
    long status;
    int64_t stock;
  } cases[] = {
      {"sent where it was sealed for", "PATCH", "/inventory/V1", bound("PATCH", "/inventory/V1", now, deduct), "", 200, 9},
      {"redirected to another item", "PATCH", "/inventory/V2", bound("PATCH", "/inventory/V1", now, deduct), "", 401, 9},
      {"sent by another method", "PUT", "/inventory/V1", bound("PATCH", "/inventory/V1", now, deduct), "", 401, 9},
      {"31 days old", "PATCH", "/inventory/V1", bound("PATCH", "/inventory/V1", now - 31 * day, deduct), "", 401, 9},
      {"two days ahead", "PATCH", "/inventory/V1", bound("PATCH", "/inventory/V1", now + 2 * day, deduct), "", 401, 9},
      {"29 days old", "PATCH", "/inventory/V1", bound("PATCH", "/inventory/V1", now - 29 * day, deduct), "", 200, 8},
      {"sealed id, header stripped", "PATCH", "/inventory/V1", bound("PATCH", "/inventory/V1", now, deduct, id), "",
       200, 7},
      {"sealed id, header swapped", "PATCH", "/inventory/V1", bound("PATCH", "/inventory/V1", now, deduct, id),
       "0b7d4c1e-9999-4222-8333-444455556666", 200, 7},
      {"a sealed id that is no UUID", "PATCH", "/inventory/V1", bound("PATCH", "/inventory/V1", now, deduct, "c-1"),
       "", 400, 7},
      {"a member that does not read", "PATCH", "/inventory/V1", seal(R"({"_link":{"method":"PATCH"},"change":-1})"),
       "", 401, 7},
      {"a fresh read", "GET", "/sync/ping", fresh_read, "", 200, 7},
      {"the same read again", "GET", "/sync/ping", fresh_read, "", 401, 7},
      {"a read an hour old", "GET", "/sync/ping", bound("GET", "/sync/ping", now - 3600, "{}"), "", 401, 7},
      {"a read an hour ahead", "GET", "/queue", bound("GET", "/queue", now + 3600, "{}"), "", 401, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!c.header_id.empty()) headers.push_back("X-Change-ID: " + c.header_id);
    auto r = http_request(c.method, base_ + c.target, c.envelope, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(stock(), c.stock);
    std::string request_nonce = njson::parse(c.envelope)["nonce"];
    auto answer_nonce = envelope_nonce(r.body);
    ASSERT_TRUE(answer_nonce) << r.body;
    auto hub_time = check_answer_binding(kHubToken, request_nonce, static_cast<int>(r.status),
                                         r.headers["x-link-answer"], *answer_nonce);
    ASSERT_TRUE(hub_time) << r.headers["x-link-answer"];
    EXPECT_LE(std::llabs(*hub_time - now), 60);
    // Bound to its own request and status only.
    EXPECT_FALSE(check_answer_binding(kHubToken, std::string(24, '0'), static_cast<int>(r.status),
                                      r.headers["x-link-answer"], *answer_nonce));
    EXPECT_FALSE(check_answer_binding(kHubToken, request_nonce, 299, r.headers["x-link-answer"], *answer_nonce));
  }
  // The ping's answer stays small, and says nothing of the clinic.
  auto ping = http_request("GET", base_ + "/sync/ping", bound("GET", "/sync/ping", now, R"({"ping":true})"),
                           {"Content-Type: application/json"});
  EXPECT_EQ(open_envelope(ping.body), R"({"pong":true})");
  // The sealed id is the one recorded, with its route.
  EXPECT_EQ(text("SELECT method || ' ' || path FROM hub_change_ids WHERE change_id = '" + id + "'"),
            "PATCH /inventory/V1");
}

TEST_F(HubLinkMarks, PeerShapedRequestsAreStored) {
  auto upload = [&](const std::string& name, const std::string& bytes) {
    return send("POST", "/medical_records/M1/attachments",
                {{"filename", name}, {"content_base64", base64_encode(bytes)}});
  };
  auto list = [&] { return text("SELECT attachments FROM medical_records WHERE id = 'M1'"); };
  auto file = [&](const std::string& name) {
    std::ifstream in(data_ / "attachments" / "M1" / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  struct Case {
    const char* name;
    std::function<Answer()> request;
    long status;
    std::function<void()> check;
  } cases[] = {
      {"an appointment that ends before it starts",
       [&] {
         return send("POST", "/appointments",
                     {{"id", "A-BACK"}, {"pet_id", "P1"}, {"title", "Backwards"}, {"start_time", 900},
                      {"end_time", 100}, {"user_id", kStaffId}});
       },
       200, [&] { EXPECT_EQ(text("SELECT start_time || '-' || end_time FROM appointments WHERE id = 'A-BACK'"), "900-100"); }},
      {"notes sent as PUT", [&] { return send("PUT", "/medical_records/M1", {{"notes", "by PUT"}, {"user_id", kVetId}}); },
       200, [&] { EXPECT_EQ(text("SELECT notes FROM medical_records WHERE id = 'M1'"), "by PUT"); }},
      {"a raw percent in a file name", [&] {
         EXPECT_EQ(upload("50%off.txt", "half").status, 200);
         return send("GET", "/medical_records/M1/attachments/50%off.txt", njson::object());
       },
       200, [&] { EXPECT_EQ(file("50%off.txt"), "half"); }},
      {"a listed name uploaded with new bytes", [&] {
         EXPECT_EQ(upload("scan.png", "first scan").body, "scan.png");
         return upload("scan.png", "corrected scan");
       },
       200, [&] {
         EXPECT_EQ(file("scan.png"), "corrected scan");
         auto names = njson::parse(list());
         EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const njson& e) { return e["name"] == "scan.png"; }), 1)
             << list();
         EXPECT_FALSE(fs::exists(data_ / "attachments" / "M1" / "scan (2).png"));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = c.request();
    EXPECT_EQ(a.status, c.status) << a.body;
    c.check();
  }
}

}  // namespace
