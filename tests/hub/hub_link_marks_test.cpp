// Each change counts once on the hub: a captured envelope sent again is
// refused, also after a restart, and a change re-sent under its X-Change-ID
// is answered again without being applied again. Requests as peers built
// without the header send them are served as before. Then the requests a
// peer may send that this system's own spokes do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "core/base64.h"
#include "hub_writes.h"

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
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct), "c-1"), 200);
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct), "c-1"), 200);
  EXPECT_EQ(stock(), 9);

  std::string first, again;
  std::string create = njson{{"name", "Nia"}, {"created_at", 1}, {"user_id", kStaffId}}.dump();
  EXPECT_EQ(raw("POST", "/owners", seal(create), "c-2", &first), 200);
  EXPECT_EQ(raw("POST", "/owners", seal(create), "c-2", &again), 200);
  EXPECT_EQ(again, first);  // the id the hub gave it the first time
  EXPECT_EQ(count("SELECT COUNT(*) FROM owners WHERE name = 'Nia'"), 1);

  // Answered before the role check: the user lost the role meanwhile.
  exec("UPDATE users SET role = 'staff' WHERE id = 'U-VET'");
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct), "c-1"), 200);
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct), "c-3"), 403);
  exec("UPDATE users SET role = 'vet' WHERE id = 'U-VET'");
  // A refusal is not recorded: the change may be taken once it is allowed.
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct), "c-3"), 200);
  EXPECT_EQ(stock(), 8);

  // Without the header every request is a change of its own, as before.
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct)), 200);
  EXPECT_EQ(raw("PATCH", "/inventory/V1", seal(deduct)), 200);
  EXPECT_EQ(stock(), 6);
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
