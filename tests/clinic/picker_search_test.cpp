// The pickers' searches: every word typed must be found in what the entry
// shows (name, species, breed, owner's name, phone, the phone's digits
// whatever marks it is written with), "%" and "_" as themselves, a page at
// a time, in the table's order.
#include "clinic/front_desk.h"

namespace kestrova::test {
namespace {

class PickerSearch : public FrontDesk {
 protected:
  void SetUp() override {
    FrontDesk::SetUp();
    sql("INSERT INTO owners (id, name, phone, created_at) VALUES ('O1', 'Maria Lopez', '555-0142', 1),"
        " ('O2', 'Maria Lopez', '(555) 0199', 2), ('O3', 'Ann_Lee', NULL, 3), ('O4', '100% Pets', '0917 555 0101', 4);"
        "INSERT INTO pets (id, owner_id, name, species, breed) VALUES ('P1', 'O1', 'Max', 'Dog', 'Labrador'),"
        " ('P2', 'O2', 'Max', 'Dog', 'Boxer'), ('P3', 'O3', 'Tom', 'Cat', NULL), ('P4', 'O4', 'Kiwi', 'Bird', NULL);"
        // A pet whose owner row is gone (as a pull from an inconsistent hub could leave).
        "PRAGMA foreign_keys = OFF;"
        "INSERT INTO pets (id, owner_id, name, species, breed) VALUES ('P5', 'OX', 'Ghost', 'Dog', NULL);"
        "PRAGMA foreign_keys = ON;");
  }

  std::string ids(const std::string& command, const json& args) { return ids_of(app->ok(command, with(args, staff))); }
};

TEST_F(PickerSearch, EveryWordIsFoundInWhatThePetsEntryShows) {
  struct Case {
    const char* search;
    const char* ids;
  } cases[] = {
      {"", "P1 P2 P3 P4 P5"},
      {"   ", "P1 P2 P3 P4 P5"},
      {"max", "P1 P2"},
      {"MAX lopez", "P1 P2"},
      {"boxer", "P2"},
      {"max 0199", "P2"},          // the phone as written is "(555) 0199"
      {"5550199", "P2"},           // its digits, whatever the marks
      {"555-0199", "P2"},
      {"0917-555-0101", "P4"},
      {"max 0142 boxer", ""},      // every word must be found
      {"Max (Dog, Boxer) — Maria Lopez, (555) 0199", "P2"},  // an entry copied whole
      {"100%", "P4"},              // "%" and "_" match themselves
      {"0%", "P4"},
      {"n_l", "P3"},
      {"a_l", ""},
      {"ghost dog", "P5"},         // an owner row gone: the pet is still found
      {"555", "P1 P2 P4"},
  };
  for (const auto& c : cases) EXPECT_EQ(ids("find_pets", {{"search", c.search}}), c.ids) << c.search;
}

TEST_F(PickerSearch, AnswersEntriesAPageAtATime) {
  EXPECT_EQ(app->ok("find_pets", with({{"search", "boxer"}}, vet)).dump(),
            R"([{"id":"P2","name":"Max","species":"Dog","breed":"Boxer","owner_name":"Maria Lopez",)"
            R"("owner_phone":"(555) 0199"}])");
  EXPECT_EQ(app->ok("find_pets", with({{"search", "ghost"}}, vet)).dump(),
            R"([{"id":"P5","name":"Ghost","species":"Dog","breed":null,"owner_name":null,"owner_phone":null}])");
  EXPECT_EQ(ids("find_pets", {{"search", "dog"}, {"limit", 2}}), "P1 P2");
  EXPECT_EQ(ids("find_pets", {{"search", "dog"}, {"limit", 2}, {"offset", 2}}), "P5");
  // One pet, as a form that opens with it chosen asks; the words still apply.
  EXPECT_EQ(ids("find_pets", {{"petId", "P3"}}), "P3");
  EXPECT_EQ(ids("find_pets", {{"petId", "P3"}, {"search", "dog"}}), "");
  EXPECT_EQ(ids("find_pets", {{"petId", "nobody"}}), "");
}

TEST_F(PickerSearch, OwnersByNameAndPhone) {
  struct Case {
    const char* search;
    const char* ids;
  } cases[] = {
      {"", "O1 O2 O3 O4"}, {"maria", "O1 O2"},      {"maria 0199", "O2"},
      {"5550101", "O4"},   {"ann_lee", "O3"},       {"maria — 555-0142", "O1"},
      {"%", "O4"},         {"lopez nobody", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ids("find_owners", {{"search", c.search}}), c.ids) << c.search;
  EXPECT_EQ(app->ok("find_owners", with({{"search", "0199"}}, admin)).dump(),
            R"([{"id":"O2","name":"Maria Lopez","phone":"(555) 0199"}])");
  EXPECT_EQ(ids("find_owners", {{"limit", 1}, {"offset", 3}}), "O4");
}

TEST_F(PickerSearch, RefusesWhatAListRefuses) {
  for (const char* command : {"find_pets", "find_owners"}) {
    EXPECT_EQ(app->err(command, {{"sessionToken", "stale"}}), "Invalid or expired session") << command;
    EXPECT_EQ(app->err(command, with({{"search", std::string("max\0x", 5)}}, staff)),
              "Search text must not contain a NUL character.")
        << command;
  }
  EXPECT_TRUE(audit().empty());
}

}  // namespace
}  // namespace kestrova::test
