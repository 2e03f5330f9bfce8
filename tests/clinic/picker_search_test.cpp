// The pickers' searches: every word typed must begin a word of what the
// entry shows (name, species, breed, owner's name, phone; a phone's digits
// run together, from their start or their end, a country code typed before
// them left out), in any case, a page at a time, in the table's order. Each case is asked twice: through the search
// index, and by reading the tables as the pickers do while the index is
// being built; both must answer the same.
#include "clinic/front_desk.h"
#include "core/db.h"
#include "core/search_index.h"
#include "core/search_keeper.h"

namespace kestrova::test {
namespace {

class PickerSearch : public FrontDesk {
 protected:
  void SetUp() override {
    FrontDesk::SetUp();
    // The index is made here, step by step, not by the program's keeper.
    app->rt.search_index.reset();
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

  // Brings the index up to the rows, or leaves it as one made by other
  // rules, which is built again before it is used: the pickers meanwhile
  // read the tables.
  void use_index(bool indexed) {
    build_search_index(*app->rt.state.db);
    if (indexed) {
      auto reader = app->rt.state.db->read();
      ASSERT_TRUE(search_index_current(reader.db()));
    } else {
      sql("UPDATE search_index_state SET words = 'other rules'");
    }
  }
};

const bool kBothWays[] = {false, true};

TEST_F(PickerSearch, EveryWordBeginsAWordOfWhatThePetsEntryShows) {
  struct Case {
    const char* search;
    const char* ids;
  } cases[] = {
      {"", "P1 P2 P3 P4 P5"},
      {"   ", "P1 P2 P3 P4 P5"},
      {"%", ""},                   // marks alone: no word, nothing asked for
      {"max", "P1 P2"},
      {"ma", "P1 P2"},             // Max, Maria
      {"ax", ""},                  // a word's middle is not its beginning
      {"MAX lopez", "P1 P2"},
      {"boxer", "P2"},
      {"max 0199", "P2"},          // the phone as written is "(555) 0199"
      {"5550199", "P2"},           // its digits, whatever the marks
      {"555-0199", "P2"},
      {"50199", "P2"},             // the end of its digits
      {"0917-555-0101", "P4"},
      {"max 0142 boxer", ""},      // every word must be found
      {"Max (Dog, Boxer) — Maria Lopez, (555) 0199", "P2"},  // an entry copied whole
      {"100%", "P4"},
      {"ann_lee", "P3"},
      {"lee", "P3"},
      {"nn", ""},
      {"ghost dog", "P5"},         // an owner row gone: the pet is still found
      {"555", "P1 P2 P4"},
  };
  for (bool indexed : kBothWays) {
    use_index(indexed);
    for (const auto& c : cases) EXPECT_EQ(ids("find_pets", {{"search", c.search}}), c.ids) << c.search << indexed;
  }
}

// A number as a clinic types it: with its country code, in the phone's
// groups or run together, from its start or its end; a number in a name is
// a word like any other. A filter that is blank lists everything (a picker
// opening); one that is not blank but has no word finds nothing.
TEST_F(PickerSearch, PhonesAsTypedAndFiltersWithoutWords) {
  sql("INSERT INTO pets (id, owner_id, name, species, breed) VALUES ('P6', 'O3', '1042', 'Cat', NULL);"
      // Phones as clinics write them, words beside the number.
      "INSERT INTO owners (id, name, phone, created_at) VALUES ('O7', 'Ext', '555-0188 ext 12', 7),"
      " ('O8', 'Short', '555-0166 x3', 8), ('O9', 'Mob', 'mobile 555-0144', 9), ('OA', 'Work', '555-0133 (work)', 10),"
      // Several numbers in one phone, joined by slashes or blanks.
      " ('OB', 'Slash', '777-0211 / 777-0222 / 777-0244', 11), ('OC', 'Blank', '777-0311 777-0322 777-0344', 12),"
      " ('OD', 'Groups', '777 0411 777 0422 777 0444', 13), ('OE', 'Berlin', '0171/1234567', 14);"
      "INSERT INTO pets (id, owner_id, name, species, breed) VALUES ('P7', 'O7', 'Rex', 'Dog', NULL),"
      " ('P8', 'OA', 'Bo', 'Cat', NULL), ('P9', 'OB', 'Fox', 'Dog', NULL), ('PA', 'OC', 'Kit', 'Cat', NULL),"
      " ('PB', 'OD', 'Pip', 'Bird', NULL), ('PC', 'OE', 'Udo', 'Dog', NULL)");
  struct Case {
    const char* search;
    const char* pets;
    const char* owners;
  } cases[] = {
      {"555 0199", "P2", "O2"},
      {"+1 555 0199", "P2", "O2"},        // the phone is kept without its code
      {"+1 (555) 0199", "P2", "O2"},
      {"+1-555-0199", "P2", "O2"},
      {"+353 555.0199", "P2", "O2"},
      {"max +1 555 0199", "P2", ""},
      {"+55", "P1 P2 P4 P7 P8", "O1 O2 O4 O7 O8 O9 OA"},  // a code alone is a number to find
      {"+0917 555", "P4", "O4"},          // four digits: no code
      {"0199", "P2", "O2"},               // the end of the phone's digits
      {"42", "P1", "O1"},                 // 555-0142 ends so; the pet "1042" does not begin so
      {"10", "P4 P6", "O4"},             // "100% Pets" and "1042"
      {"1042", "P6", ""},
      {"00", "", ""},                     // "100% Pets": a word's middle
      {"5550188", "P7", "O7"},            // a number with words beside it
      {"0188", "P7", "O7"},
      {"555-0188", "P7", "O7"},
      {"12", "P7 PC", "O7 OE"},           // its extension, a number too
      {"rex 5550188", "P7", ""},
      {"5550166", "", "O8"},
      {"3", "P8", "O8 OA"},               // "x3"; 555-0133 ends so
      {"5550144", "", "O9"},
      {"mob", "", "O9"},
      {"5550133", "P8", "OA"},
      {"+1 555 0133", "P8", "OA"},
      {"work 0133", "P8", "OA"},
      {"55501881", "", ""},               // two numbers are not run together
      {"7770222", "P9", "OB"},            // each number a phone holds, however they are joined
      {"70211", "P9", "OB"},              // the end of the first
      {"7770244", "P9", "OB"},
      {"7770322", "PA", "OC"},
      {"70311", "PA", "OC"},
      {"7770422", "PB", "OD"},            // blanks within the numbers too
      {"70411", "PB", "OD"},
      {"77704117770422", "PB", "OD"},     // numbers side by side, read from a start or to an end
      {"04117770422", "PB", "OD"},
      {"0311777", "", ""},                // from within one number into the next: neither
      {"4117770", "", ""},
      {"01711234567", "PC", "OE"},        // a slash within a number: the whole and its parts
      {"1234567", "PC", "OE"},
      {"", "P1 P2 P3 P4 P5 P6 P7 P8 P9 PA PB PC", "O1 O2 O3 O4 O7 O8 O9 OA OB OC OD OE"},
      {" \t ", "P1 P2 P3 P4 P5 P6 P7 P8 P9 PA PB PC", "O1 O2 O3 O4 O7 O8 O9 OA OB OC OD OE"},
      {"\xC2\xA0", "P1 P2 P3 P4 P5 P6 P7 P8 P9 PA PB PC", "O1 O2 O3 O4 O7 O8 O9 OA OB OC OD OE"},  // a no-break space
      {"%", "", ""},
      {"'", "", ""},
      {"\xF0\x9F\x90\xB6", "", ""},         // a dog's face
      {"( ) — ,", "", ""},
  };
  for (bool indexed : kBothWays) {
    use_index(indexed);
    for (const auto& c : cases) {
      EXPECT_EQ(ids("find_pets", {{"search", c.search}}), c.pets) << c.search << indexed;
      EXPECT_EQ(ids("find_owners", {{"search", c.search}}), c.owners) << c.search << indexed;
    }
  }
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
      {"", "O1 O2 O3 O4"}, {"maria", "O1 O2"},      {"maria 0199", "O2"}, {"5550101", "O4"},
      {"0917555", "O4"},   {"ann_lee", "O3"},       {"maria — 555-0142", "O1"},
      {"%", ""},           {"lopez nobody", ""},   {"pets 100", "O4"},
  };
  for (bool indexed : kBothWays) {
    use_index(indexed);
    for (const auto& c : cases) EXPECT_EQ(ids("find_owners", {{"search", c.search}}), c.ids) << c.search << indexed;
  }
  EXPECT_EQ(app->ok("find_owners", with({{"search", "0199"}}, admin)).dump(),
            R"([{"id":"O2","name":"Maria Lopez","phone":"(555) 0199"}])");
  EXPECT_EQ(ids("find_owners", {{"limit", 1}, {"offset", 3}}), "O4");
}

// One folding for words of any length, stored or typed: typing one more
// letter never loses an entry.
TEST_F(PickerSearch, EveryLetterInAnyCasePetsAndOwnersAlike) {
  sql("INSERT INTO owners (id, name, phone, created_at) VALUES ('O5', 'Élodie Ñúñez-O''Brien', '+33 6 12 34', 5),"
      " ('O6', 'Anders Ångström', NULL, 6), ('O7', 'გიორგი', NULL, 7);"
      "INSERT INTO pets (id, owner_id, name, species, breed) VALUES ('P6', 'O5', 'Zoë', 'Cat', NULL),"
      " ('P7', 'O6', 'Σίσυφος', 'Dog', 'Ελληνικός'), ('P8', 'O1', 'ÉCLAIR', 'Dog', NULL),"
      " ('P9', 'O2', 'ᏣᎳᎩ', 'Cat', NULL);");
  struct Case {
    const char* search;
    const char* pets;
    const char* owners;
  } cases[] = {
      {"élodie", "P6", "O5"},
      {"ÉLODIE", "P6", "O5"},
      {"Élodie", "P6", "O5"},
      {"ñúñez", "P6", "O5"},
      {"ÑÚÑEZ-o'brien", "P6", "O5"},
      {"ZOË", "P6", ""},
      {"ångström", "P7", "O6"},
      {"ÅNGSTRÖM", "P7", "O6"},
      {"ΣΊΣΥΦΟΣ", "P7", ""},       // Greek, final sigma and all
      {"ελληνικός", "P7", ""},
      {"éclair maria", "P8", ""},  // a pet's own name and its owner's
      {"brien", "P6", "O5"},       // a word after a mark begins a word
      // One and two letters, alone or beside longer words.
      {"zo", "P6", ""},
      {"ÑÚ", "P6", "O5"},
      {"é", "P6 P8", "O5"},
      {"Å", "P7", "O6"},
      {"ñ 34", "P6", "O5"},        // "34": of her phone
      {"dog éc", "P8", ""},
      {"ÅN ÅNGS", "P7", "O6"},
      // Across the third letter: Georgian capitals for small letters,
      // Cherokee small letters for capitals.
      {"ᲒᲘ", "", "O7"},
      {"ᲒᲘᲝ", "", "O7"},
      {"ᲒᲘᲝᲠᲒᲘ", "", "O7"},
      {"ꮳꮃ", "P9", ""},
      {"ꮳꮃꭹ", "P9", ""},
      // Phones, as written and by their digits.
      {"+33", "P6", "O5"},
      {"3361234", "P6", "O5"},
      {"33 6", "P6", "O5"},
      {"elodie", "", ""},          // no accents dropped: not asked
  };
  for (bool indexed : kBothWays) {
    use_index(indexed);
    for (const auto& c : cases) {
      EXPECT_EQ(ids("find_pets", {{"search", c.search}}), c.pets) << c.search << indexed;
      EXPECT_EQ(ids("find_owners", {{"search", c.search}}), c.owners) << c.search << indexed;
    }
  }
}

// The index follows every write to owners and pets, whoever makes it (a
// command, the hub, a pull, another program on the file): each row below
// is a change made as another program would, and what the pickers find,
// at once (the rows it marked read from the tables beside the index) and
// once the keeper has indexed them again.
TEST_F(PickerSearch, FindsWhatTheRowsHoldAfterEveryWrite) {
  use_index(true);
  struct Step {
    const char* change;
    const char* search;
    const char* pets;
    const char* owners;
  } steps[] = {
      {"UPDATE owners SET name = 'Rosa Quintero' WHERE id = 'O1'", "quintero", "P1", "O1"},
      {"", "maria", "P2", "O2"},
      {"UPDATE owners SET phone = '777-1234' WHERE id = 'O2'", "7771234", "P2", "O2"},
      {"", "0199", "", ""},
      {"UPDATE owners SET created_at = 9 WHERE id = 'O2'", "7771234", "P2", "O2"},
      {"UPDATE pets SET name = 'Maximilian', owner_id = 'O3' WHERE id = 'P2'", "maximilian ann", "P2", ""},
      {"", "max 777", "", ""},
      {"DELETE FROM pets WHERE id = 'P1'", "quintero", "", "O1"},
      // The owner of the pet whose owner row was gone arrives (as a pull
      // with foreign keys off may bring it), and then goes again.
      {"INSERT INTO owners (id, name, phone, created_at) VALUES ('OX', 'Otto Xavier', '555 9000', 9)", "ghost otto",
       "P5", ""},
      {"", "5559000", "P5", "OX"},
      {"PRAGMA foreign_keys = OFF; DELETE FROM owners WHERE id = 'OX'; PRAGMA foreign_keys = ON", "otto", "", ""},
      {"", "ghost", "P5", ""},
      {"PRAGMA foreign_keys = OFF; UPDATE owners SET id = 'O9' WHERE id = 'O4'; PRAGMA foreign_keys = ON", "100%", "",
       "O9"},
      {"UPDATE pets SET owner_id = 'O9' WHERE id = 'P4'", "kiwi pets", "P4", ""},
  };
  for (const auto& s : steps) {
    if (*s.change) sql(s.change);
    for (bool marked : {true, false}) {
      if (!marked) use_index(true);
      {
        auto reader = app->rt.state.db->read();
        ASSERT_TRUE(search_index_ready(reader.db(), true));
      }
      EXPECT_EQ(ids("find_pets", {{"search", s.search}}), s.pets) << s.change << " / " << s.search << marked;
      EXPECT_EQ(ids("find_owners", {{"search", s.search}}), s.owners) << s.change << " / " << s.search << marked;
    }
  }
}

// A search answers the same entries through the index as a read of every
// row would, in the same order and pages.
TEST_F(PickerSearch, PagesThroughTheIndexInTheTablesOrder) {
  std::string rows;
  for (int i = 0; i < 30; ++i) {
    std::string n = std::to_string(i);
    rows += std::string(rows.empty() ? "" : ",") + "('Q" + n + "', 'O" + std::to_string(1 + i % 4) + "', 'Rex " + n +
            "', '" + (i % 3 ? "Dog" : "Cat") + "', NULL)";
  }
  sql("INSERT INTO pets (id, owner_id, name, species, breed) VALUES " + rows);
  for (bool indexed : kBothWays) {
    use_index(indexed);
    EXPECT_EQ(ids("find_pets", {{"search", "rex cat"}, {"limit", 3}, {"offset", 2}}), "Q6 Q9 Q12");
    EXPECT_EQ(ids("find_pets", {{"search", "cat re"}, {"limit", 3}, {"offset", 2}}), "Q6 Q9 Q12");
    EXPECT_EQ(ids("find_pets", {{"search", "lopez dog"}, {"limit", 4}}), "P1 P2 Q1 Q4");
    EXPECT_EQ(ids("find_pets", {{"search", "rex"}, {"limit", 2}, {"offset", 28}}), "Q28 Q29");
    EXPECT_EQ(ids("find_pets", {{"search", "re"}, {"offset", 28}}), "Q28 Q29");
    EXPECT_EQ(ids("find_pets", {{"search", "cat"}, {"petId", "Q3"}}), "Q3");
    EXPECT_EQ(ids("find_pets", {{"search", "ca"}, {"petId", "Q4"}}), "");
  }
}

// While the index is being built (after a start on an older file, an
// import, a pull that changed most rows), the pickers read the tables and
// answer what they will answer once it is whole.
TEST_F(PickerSearch, AnswersTheSameWhileTheIndexIsBuilt) {
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) INSERT INTO pets (id, "
      "owner_id, name, species, breed) SELECT 'R' || i, 'O' || (1 + i % 4), CASE WHEN i % 4000 = 7 THEN 'Zephyr' "
      "ELSE 'Rex' END, 'Dog', NULL FROM n");
  use_index(false);
  const char* searches[] = {"zephyr", "zephyr lopez", "z", "kiwi", "100"};
  std::vector<std::string> answers;
  for (const char* s : searches) answers.push_back(ids("find_pets", {{"search", s}}));
  EXPECT_EQ(answers[0], "R7 R4007 R8007");
  IndexProgress progress;
  auto& db = *app->rt.state.db;
  for (int step = 0; step < 100 && search_index_step(db, progress) != IndexStep::Done; ++step) {
    for (size_t i = 0; i < std::size(searches); ++i)
      EXPECT_EQ(ids("find_pets", {{"search", searches[i]}}), answers[i]) << searches[i] << " at step " << step;
  }
  auto reader = db.read();
  EXPECT_TRUE(search_index_current(reader.db()));
}

// On a clinic of many pets whose words are shared by many (a few names,
// species and breeds, a few rare ones), each key of a search is answered
// through the index by whichever road its words make cheapest (the rows of
// one rare word, the pets of the owners holding the words no pet holds,
// the pets in order with or without such owners' set), some rows marked
// and not yet indexed again: every road answers what the tables answer.
TEST_F(PickerSearch, EveryRoadThroughTheIndexAnswersAsTheTablesDo) {
  sql(many_pets_sql(6000));
  use_index(true);
  // Written after the index was built: marked, read from the tables.
  sql("UPDATE owners SET name = 'Élodie Ångström', phone = '(555) 0199' WHERE id = 'KD-00000005';"
      "UPDATE pets SET name = 'Maxine', breed = 'Border Collie' WHERE id = 'KP-00000010';"
      "INSERT INTO owners VALUES ('KD-NEW', 'Omar Brien', '+1 555 0199', 1);"
      "INSERT INTO pets VALUES ('KP-NEW', 'KD-NEW', 'Max', 'Dog', 'Boxer');"
      "DELETE FROM pets WHERE id = 'KP-00000020';");
  const char* texts[] = {"o'brien", "zzzz", "border collie", "dog", "0199", "max lopez 0199", "ÉLODIE ÅNGSTRÖM",
                         "qz", "ma", "maria lopez", "rabbit ana 1", "bella smith", "+1 555 0199", "maxine collie"};
  auto answers = [&](const char* command, const std::string& key) {
    std::string all = ids(command, {{"search", key}, {"limit", 101}});
    return all + " | " + ids(command, {{"search", key}, {"limit", 7}, {"offset", 30}});
  };
  std::vector<std::string> keys;
  for (std::string text : texts)
    for (size_t i = 1; i <= text.size(); ++i)
      if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) keys.push_back(text.substr(0, i));
  std::vector<std::pair<std::string, std::string>> through_index;
  for (const auto& k : keys) through_index.emplace_back(answers("find_pets", k), answers("find_owners", k));
  sql("UPDATE search_index_state SET words = 'other rules'");
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(through_index[i].first, answers("find_pets", keys[i])) << keys[i];
    EXPECT_EQ(through_index[i].second, answers("find_owners", keys[i])) << keys[i];
  }
}

// A search holds at most its first 16 words: a long paste answers, never
// a database error.
TEST_F(PickerSearch, ALongPasteAnswersWithItsFirstWords) {
  std::string paste = "max", owners = "maria";
  for (int i = 0; i < 1000; ++i) paste += " lopez", owners += " lopez";
  std::string words = "max lopez 0142";
  for (int i = 0; i < 1000; ++i) words += " w" + std::to_string(i);
  for (bool indexed : kBothWays) {
    use_index(indexed);
    EXPECT_EQ(ids("find_pets", {{"search", paste}}), "P1 P2") << indexed;
    EXPECT_EQ(ids("find_owners", {{"search", owners}}), "O1 O2") << indexed;
    EXPECT_EQ(ids("find_pets", {{"search", words}}), "") << indexed;  // "w0", the 4th, finds nobody
    EXPECT_EQ(ids("find_pets", {{"search", std::string(100000, 'x')}}), "") << indexed;
  }
}

// Pets another program replaced (REPLACE takes the old row out without
// its delete trigger), one of them deleted then, leave the index rows the
// table no longer has: the desk's next pets still go in, and are found.
TEST_F(PickerSearch, AWriteTheIndexDidNotSeeNeverBlocksTheDesk) {
  use_index(true);
  {
    Db other = Db::open(app->rt.db_path);
    other.exec("INSERT OR REPLACE INTO pets (id, owner_id, name, species, breed) VALUES ('P5', 'O1', 'Ghost', 'Cat', "
               "NULL); DELETE FROM pets WHERE id = 'P5';"
               "INSERT OR REPLACE INTO pets (id, owner_id, name, species, breed) VALUES ('P1', 'O1', 'Maxine', 'Dog', "
               "NULL)");
  }
  for (const char* name : {"Nova", "Orbit"}) {
    json made = app->ok("create_pet", with({{"ownerId", "O2"}, {"name", name}, {"species", "Cat"}}, staff));
    ASSERT_TRUE(made.is_string()) << made;
  }
  // What the desk and the other program marked is found beside the index
  // at once, and through it once indexed again.
  for (bool marked : {true, false}) {
    if (!marked) use_index(true);
    {
      auto reader = app->rt.state.db->read();
      EXPECT_TRUE(search_index_ready(reader.db(), true));
      EXPECT_EQ(search_index_current(reader.db()), !marked);
    }
    EXPECT_EQ(app->ok("find_pets", with({{"search", "nova"}}, staff)).size(), 1u) << marked;
    EXPECT_EQ(app->ok("find_pets", with({{"search", "orbit maria"}}, staff)).size(), 1u) << marked;
    EXPECT_EQ(ids("find_pets", {{"search", "ghost"}}), "") << marked;
    EXPECT_EQ(ids("find_pets", {{"search", "max labrador"}}), "") << marked;
    EXPECT_EQ(ids("find_pets", {{"search", "maxine"}}), "P1") << marked;
  }
  // The keeper's first look after a start finds the row the index kept of
  // the replaced pet, and builds the index again: it holds the pets, no
  // more.
  EXPECT_EQ(rows("SELECT count(*) FROM pet_search_rows"), rows("SELECT count(*) FROM pets"));
}

// A table of the index dropped while the desk runs (by the sqlite3 shell,
// say): the pickers answer from the tables at once, never the engine's
// error, and the keeper makes the index whole again.
TEST_F(PickerSearch, AnIndexDroppedWhileTheDeskRunsIsReadAroundAndMadeAgain) {
  app->rt.search_index = std::make_unique<SearchIndexKeeper>(app->rt.state.db);
  for (const char* table : {"pet_search_words", "owner_search_words", "pet_search_rows", "owner_search_stale"}) {
    ASSERT_TRUE(wait_for_search_index(*app->rt.state.db)) << table;
    {
      Db shell = Db::open(app->rt.db_path);
      shell.exec(std::string("DROP TABLE ") + table);
    }
    EXPECT_EQ(ids("find_pets", {{"search", "max lopez"}}), "P1 P2") << table;
    EXPECT_EQ(ids("find_owners", {{"search", "0199"}}), "O2") << table;
    ASSERT_TRUE(wait_for_search_index(*app->rt.state.db)) << table;
    EXPECT_EQ(ids("find_pets", {{"search", "max lopez"}}), "P1 P2") << table;
    EXPECT_EQ(ids("find_owners", {{"search", "0199"}}), "O2") << table;
  }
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
