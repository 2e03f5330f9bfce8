// The hub's queue and appointment writes against a real hub process.
#include "hub_writes.h"

using namespace kestrova::test;
using njson = nlohmann::json;

namespace {

using HubQueue = HubWrites;
using HubAppointments = HubWrites;

// The first case sends the status done, and the entry is still stored as waiting: the hub sets the
// first status itself and does not refuse the extra field. A joined_at of 1.5 is refused, not
// rounded.
TEST_F(HubQueue, CreateAlwaysStartsWaiting) {
  struct Case {
    std::string name;
    njson body;
    long status;
    std::string answer;
  } cases[] = {
      {"spoke's id", {{"id", "KD-0000000C"}, {"pet_id", "P2"}, {"joined_at", 9}, {"notes", "limp"},
                      {"status", "done"}, {"user_id", kStaffId}}, 200, "KD-0000000C"},
      {"no id, no notes", {{"pet_id", "P2"}, {"joined_at", 10}, {"user_id", kStaffId}}, 200, "KD-"},
      {"replayed after a lost answer", {{"id", "KD-0000000C"}, {"pet_id", "P1"}, {"joined_at", 11},
                                        {"user_id", kStaffId}}, 409, ""},
      {"pet the hub lacks", {{"pet_id", "P-NONE"}, {"joined_at", 12}, {"user_id", kStaffId}}, 409, ""},
      {"joined_at with a fraction", {{"pet_id", "P2"}, {"joined_at", 1.5}, {"user_id", kStaffId}}, 422,
       "Failed to deserialize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the request, so a refused case can be compared with the state that the earlier
    // cases left behind.
    std::string before = dump();
    auto a = send("POST", "/queue", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body.substr(0, c.answer.size()), c.answer);
    if (c.status != 200) {
      EXPECT_EQ(dump(), before);
      continue;
    }
    EXPECT_EQ(text("SELECT status FROM clinic_queue WHERE id = '" + a.body + "'"), "waiting");
    // The pet and user are written out because every accepted case uses P2 and the staff user; a
    // new accepted case with another pet would need its own text here.
    EXPECT_EQ(audit().back(), kStaffId + "|create_queue_item|" + a.body + "|Added pet P2 to clinic queue");
  }
  // joined_at 9 followed by the notes. The replay sent 11 and no notes, so the stored entry is
  // shown to be untouched by it.
  EXPECT_EQ(text("SELECT joined_at || notes FROM clinic_queue WHERE id = 'KD-0000000C'"), "9limp");
}

// The status has to match exactly: a capital letter, a trailing space or an empty text answers
// 400. No order of steps is enforced, since an entry already completed may go back to in_progress.
TEST_F(HubQueue, StatusChange) {
  struct Case {
    std::string id, status;
    long answer;
  } cases[] = {
      {"Q1", "completed", 200}, {"Q1", "in_progress", 200}, {"Q1", "Waiting", 400},
      {"Q1", "waiting ", 400},  {"Q1", "", 400},            {"Q-NONE", "done", 404},
  };
  for (const auto& c : cases) {
    // The quotes around the status make the trailing space and the empty text visible in a failure
    // message.
    SCOPED_TRACE(c.id + " '" + c.status + "'");
    std::string before = dump();
    EXPECT_EQ(send("PATCH", "/queue/" + c.id, {{"status", c.status}, {"user_id", kVetId}}).status, c.answer);
    if (c.answer != 200) {
      EXPECT_EQ(dump(), before);
    }
  }
  // The last accepted value, still in place after the three refused ones that came later in the
  // table.
  EXPECT_EQ(text("SELECT status FROM clinic_queue WHERE id = 'Q1'"), "in_progress");
  EXPECT_EQ(audit(), (std::vector<std::string>{"U-VET|update_queue_item_status|Q1|Updated queue item status to completed",
                                               "U-VET|update_queue_item_status|Q1|Updated queue item status to in_progress"}));
}

// A repeated delete answers 404 and adds no second audit entry. Q1 is the only seeded entry, so
// the table ends up empty.
TEST_F(HubQueue, DeleteRefusesAnUnknownEntry) {
  EXPECT_EQ(send("DELETE", "/queue/Q1", {{"user_id", kStaffId}}).status, 200);
  EXPECT_EQ(send("DELETE", "/queue/Q1", {{"user_id", kStaffId}}).status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clinic_queue"), 0);
  EXPECT_EQ(audit(), std::vector<std::string>{"U-STAFF|delete_queue_item|Q1|Removed pet from queue"});
}

// Creates and updates share one table of cases and one database, so the replayed create has to
// come after the first use of KD-0000000D.
TEST_F(HubAppointments, CreateAndUpdate) {
  // Builds a valid body and lays the extra members over it: {"pet_id", "P-NONE"} replaces the pet,
  // {"notes", "n"} adds a member, and an empty object changes nothing. It cannot take a member
  // away, which is why the case without end_time spells out its whole body.
  auto appt = [](njson extra) {
    njson b = {{"pet_id", "P2"}, {"title", "Dental"}, {"start_time", 100}, {"end_time", 200}, {"user_id", kStaffId}};
    b.update(extra);
    return b;
  };
  struct Case {
    std::string name, method, path;
    njson body;
    long status;
  } cases[] = {
      {"create with the spoke's id", "POST", "/appointments", appt({{"id", "KD-0000000D"}, {"notes", "n"}}), 200},
      {"replayed create", "POST", "/appointments", appt({{"id", "KD-0000000D"}}), 409},
      {"create for a pet the hub lacks", "POST", "/appointments", appt({{"pet_id", "P-NONE"}}), 409},
      {"create without end_time", "POST", "/appointments",
       {{"pet_id", "P2"}, {"title", "T"}, {"start_time", 1}, {"user_id", kStaffId}}, 422},
      {"create with start_time as text", "POST", "/appointments", appt({{"start_time", "100"}}), 422},
      // The path names the appointment; the payload's id is not read.
      {"update by path", "PATCH", "/appointments/A1", appt({{"id", "KD-0000000D"}, {"title", "Moved"}}), 200},
      {"update to a pet the hub lacks", "PATCH", "/appointments/A1", appt({{"pet_id", "P-NONE"}}), 409},
      {"update of an unknown id", "PATCH", "/appointments/A-NONE", appt(njson::object()), 404},
      {"delete of an unknown id", "DELETE", "/appointments/A-NONE", {{"user_id", kStaffId}}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the refused updates above all: moving A1 to a pet the hub lacks must not leave
    // the new title behind with the old pet.
    std::string before = dump();
    auto a = send(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(dump(), before);
    }
  }
  // Pet, title, start, end and notes of the first create. The notes n survive both the replay,
  // which sent none, and the update of A1 that carried this appointment's id in its body.
  EXPECT_EQ(text("SELECT pet_id || title || start_time || end_time || notes FROM appointments WHERE id = 'KD-0000000D'"),
            "P2Dental100200n");
  // Every column but the id is rewritten: no notes clears the stored ones.
  EXPECT_EQ(text("SELECT pet_id || title || IFNULL(notes, 'NULL') FROM appointments WHERE id = 'A1'"), "P2MovedNULL");
  // Nine requests leave two entries, one for each 200. The second names A1, the id from the path,
  // although the body of that update held KD-0000000D.
  EXPECT_EQ(audit(), (std::vector<std::string>{"U-STAFF|create_appointment|KD-0000000D|Scheduled appointment: Dental",
                                               "U-STAFF|update_appointment|A1|Rescheduled appointment: Moved"}));
}

}  // namespace
