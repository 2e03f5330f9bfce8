/*
 * Drives the commands that attach, open and delete files of a medical record, and directly tests
 * the name rule, the numbered names and the upload text. The fixture fixes the clock, signs in a
 * vet, adds a record with an empty list and answers the file dialog from a script. Tests then
 * compare a command's answer with the places that have to agree: the JSON list in the record's
 * row, the files in the record's folder, and an audit row or, in spoke mode, a queued change.
 * Opening goes to a recorder, so no viewer starts.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "clinic/attachment_files.h"
#include "clinic/attachment_names.h"
#include "core/base64.h"
#include "core/payloads.h"
#include "core/clock.h"
#include "support/test_support.h"

namespace kestrova::test {
namespace {

constexpr int64_t kNow = 1700000000;
const char* kRecord = "KD-REC00001";

// Takes the place of whatever would show a file and keeps the paths it was given. With `fail` set
// it answers with an error and records nothing.
class RecordingOpener : public Opener {
 public:
  Status open(const fs::path& path) override {
    if (fail) return Status::fail("viewer crashed");
    opened.push_back(path);
    return Status::ok();
  }
  std::vector<fs::path> opened;
  bool fail = false;
};

class Attachments : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is fixed before the app exists, so sign-in and attaching both happen at the same
    // known time.
    set_clock_for_tests([] { return TimePoint(std::chrono::seconds(kNow)); });
    app = std::make_unique<TestApp>();
    app->app.opener = &opener;
    vet = app->add_user("vet1", "vet");
    token = app->session_for(vet);
    add_record(kRecord, "[]");
    picked = app->dir.path / "picked";
    fs::create_directories(picked);
  }
  // The app holds a bare pointer to `opener`, a member declared after `app` and so destroyed
  // before it. Resetting the app here ends it while the opener still lives and the clock is still
  // fixed.
  void TearDown() override {
    app.reset();
    set_clock_for_tests(nullptr);
  }

  // Owner and pet are shared by the records, hence OR IGNORE on repeated calls; the record itself
  // is a plain insert, so an id can be used once. The list text is stored as given, which lets
  // tests plant broken or odd lists.
  void add_record(const std::string& id, const std::string& attachments) {
    auto l = app->lock();
    l.db().run("INSERT OR IGNORE INTO owners (id, name, created_at) VALUES ('KD-OWN00001', 'Ann', 1)");
    l.db().run(
        "INSERT OR IGNORE INTO pets (id, owner_id, name, species) VALUES ('KD-PET00001', 'KD-OWN00001', "
        "'Rex', 'dog')");
    l.db().run(
        "INSERT INTO medical_records (id, pet_id, notes, date_added, attachments) VALUES (?1, "
        "'KD-PET00001', NULL, 1, ?2)",
        {id, attachments});
  }

  // Returns the column's raw text, so tests can compare spacing and key order and not just the
  // parsed value.
  std::string list_of(const std::string& id) {
    auto l = app->lock();
    Stmt st(l.db(), "SELECT attachments FROM medical_records WHERE id = ?1");
    st.bind(1, id);
    EXPECT_TRUE(st.step());
    return st.text(0);
  }

  fs::path pick(const std::string& name, const std::string& content) {
    fs::path p = picked / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  Answer run_select(const std::string& record = kRecord) {
    return app->call("select_and_copy_attachment", {{"recordId", record}, {"sessionToken", token}});
  }
  Answer attach(const fs::path& chosen, const std::string& record = kRecord) {
    app->dialogs.push_answers({chosen.string()});
    return run_select(record);
  }

  fs::path stored(const std::string& name, const std::string& record = kRecord) {
    return app->app.data_dir / "attachments" / record / name;
  }

  // Ids are random, so tests read them back. On an empty list `at` throws instead of letting the
  // test go on.
  std::string first_id() { return json::parse(list_of(kRecord)).at(0).at("id"); }

  json open_args(const std::string& record, const std::string& name) {
    return {{"recordId", record}, {"filename", name}, {"sessionToken", token}};
  }
  json delete_args(const std::string& record, const std::string& id) {
    return {{"recordId", record}, {"attachmentId", id}, {"sessionToken", token}};
  }

  std::unique_ptr<TestApp> app;
  RecordingOpener opener;
  std::string vet, token;
  fs::path picked;
};

// A missing file reads as an empty string here, so absence has to be checked with `fs::exists`.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The explicit length keeps the NUL inside the name; without it the string would end as a plain
// `a`. `nel` ends in U+0085, a control character of two UTF-8 bytes, which a check for bytes below
// 0x20 would miss. Two dots in a row are refused anywhere in a name, not only when they are the
// whole of it.
const std::vector<std::string> kRefused = {
    "a/b",         "/",     "a\\b",     "c:report.pdf", "..",          "a..b", "x..", std::string("a\0b", 3),
    "line\nbreak", "tab\t", "bell\x07", "del\x7f",      "nel\xc2\x85", "",     "."};
// The rule is not about shells: quotes, `$(...)`, `;`, a leading dash and single dots at the start
// or between letters all pass. A later test attaches real files under these names, so a name added
// here must be one the file system can hold and must not repeat.
const std::vector<std::string> kAccepted = {
    "report 2024.pdf", "Röntgen 犬.png", "a&b.txt", "100%.txt",         "a;b.txt", "it's \"quoted\".txt",
    ".hidden",         "a.b.c",          "-rf",     "$(echo x)`y`.txt", "#?.txt"};

TEST(AttachmentNames, RuleRefusesPathTricksAndControlsAndPassesOrdinaryNames) {
  for (const auto& n : kRefused) EXPECT_FALSE(is_valid_attachment_name(n)) << "accepted: " << n;
  for (const auto& n : kAccepted) EXPECT_TRUE(is_valid_attachment_name(n)) << "refused: " << n;
}

// The byte 0xff is never valid in UTF-8 and becomes U+FFFD, written as ef bf bd. A path ending in
// a slash has an empty last component, which gives an empty name.
TEST(AttachmentNames, ChosenNameIsTheFinalComponentWithInvalidUtf8Replaced) {
  EXPECT_EQ(file_name_text("/home/v/scan 1.png"), "scan 1.png");
  EXPECT_EQ(file_name_text("/home/v/bad\xff.txt"), "bad\xef\xbf\xbd.txt");
  EXPECT_EQ(file_name_text("/home/v/"), "");
}

TEST(AttachmentNames, NumberedVariantStaysWithinTheLongestName) {
  const std::string e = "\xc3\xa9";  // é, two bytes
  std::string accents;
  // These are 252 bytes, or 255 with `.md`. The suffix ` (12)` takes 5, which leaves 255 - 5 - 3 =
  // 247 for the stem; that odd number would split a two-byte letter, so 246 remain, or 123
  // letters, and the variant has 254 bytes.
  for (int i = 0; i < 126; ++i) accents += e;
  struct Case {
    std::string name;
    int n;
    std::string variant;
  } cases[] = {
      {"xray.txt", 2, "xray (2).txt"},
      {".profile", 3, ".profile (3)"},
      {std::string(251, 'a') + ".txt", 2, std::string(247, 'a') + " (2).txt"},
      // Whole characters give way: no é is cut in half.
      {accents + ".md", 12, accents.substr(0, 246) + " (12).md"},
      // An extension that leaves no room is cut like the rest of the name.
      {"a." + std::string(253, 'x'), 2, "a." + std::string(249, 'x') + " (2)"},
  };
  for (const auto& c : cases) {
    std::string v = numbered_name(c.name, c.n);
    EXPECT_EQ(v, c.variant) << c.name.size();
    EXPECT_LE(v.size(), kLongestAttachmentName);
    EXPECT_TRUE(is_valid_attachment_name(v));
  }
}

TEST_F(Attachments, AttachListOpenDeleteRoundTrip) {
  Answer a = attach(pick("x-ray 1.png", "PNGDATA"));
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, "\"x-ray 1.png\"");
  EXPECT_EQ(read_file(stored("x-ray 1.png")), "PNGDATA");

  std::string id = first_id();
  // A random UUID of version 4: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(list_of(kRecord), "[{\"date_added\":1700000000,\"id\":\"" + id + "\",\"name\":\"x-ray 1.png\"}]");
  EXPECT_EQ(count(*app,
                  "SELECT COUNT(*) FROM audit_logs WHERE action = 'add_attachment' AND target_id = "
                  "'KD-REC00001' AND details = 'Attached file: x-ray 1.png'"),
            1);

  EXPECT_TRUE(app->ok("open_attachment", open_args(kRecord, "x-ray 1.png")).is_null());
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_TRUE(opener.opened[0].is_absolute());
  EXPECT_EQ(opener.opened[0], fs::absolute(stored("x-ray 1.png")));

  EXPECT_TRUE(app->ok("delete_attachment", delete_args(kRecord, id)).is_null());
  EXPECT_EQ(list_of(kRecord), "[]");
  EXPECT_FALSE(fs::exists(stored("x-ray 1.png")));
  EXPECT_EQ(count(*app,
                  "SELECT COUNT(*) FROM audit_logs WHERE action = 'delete_attachment' AND details = "
                  "'Deleted attachment: x-ray 1.png'"),
            1);
  // Outside spoke mode a missing file gets this short answer; in spoke mode the user is asked to
  // wait for sync.
  EXPECT_EQ(app->err("open_attachment", open_args(kRecord, "x-ray 1.png")), "File not found.");
  EXPECT_EQ(count(*app, "SELECT COUNT(*) FROM pending_changes"), 0);
}

TEST_F(Attachments, OrdinaryNamesAreStoredAndOpenedAsTheyAre) {
  for (const auto& n : kAccepted) {
    Answer a = attach(pick(n, "content of " + n));
    ASSERT_TRUE(a.ok) << n << ": " << a.body;
    EXPECT_EQ(json::parse(a.body), n);
    EXPECT_EQ(read_file(stored(n)), "content of " + n);
    EXPECT_TRUE(app->call("open_attachment", open_args(kRecord, n)).ok) << n;
    EXPECT_EQ(opener.opened.back(), fs::absolute(stored(n)));
  }
  json list = json::parse(list_of(kRecord));
  ASSERT_EQ(list.size(), kAccepted.size());
  for (size_t i = 0; i < kAccepted.size(); ++i) EXPECT_EQ(list[i]["name"], kAccepted[i]);
}

TEST_F(Attachments, RefusedNamesTouchNothing) {
  // Chosen files whose names break the rule (those the file system can hold).
  for (const auto& n : {"a\\b", "c:report.pdf", "a..b", "x..", "line\nbreak", "del\x7f", "nel\xc2\x85"}) {
    Answer a = attach(pick(n, "x"));
    EXPECT_EQ(a.body, "Invalid filename") << n;
  }
  // A path that ends in ".." names the parent folder, which the rule refuses too.
  EXPECT_EQ(attach(picked / "..").body, "Invalid filename");

  // Refused before the dialog (which, with no answer queued, would say
  // "No file selected").
  for (const auto& n : kRefused) {
    // A record id becomes a folder name, so it has to pass the same rule as a file name; otherwise
    // an id of `..` would lead out of the attachments folder.
    EXPECT_EQ(run_select(n).body, "Invalid filename") << "record id " << n;
    EXPECT_EQ(app->err("open_attachment", open_args(n, "fine.txt")), "Invalid filename");
    EXPECT_EQ(app->err("open_attachment", open_args(kRecord, n)), "Invalid filename");
    EXPECT_EQ(app->err("delete_attachment", delete_args(n, "any")), "Invalid filename");
  }
  // Not even the parent folder was made: these refusals come before the first write to the
  // attachments.
  EXPECT_FALSE(fs::exists(app->app.data_dir / "attachments"));
  EXPECT_TRUE(opener.opened.empty());
  EXPECT_EQ(list_of(kRecord), "[]");
}

TEST_F(Attachments, CancelledDialogMissingFileAndNamelessPath) {
  app->dialogs.push_answers({std::nullopt});
  EXPECT_EQ(app->err("select_and_copy_attachment", {{"recordId", kRecord}, {"sessionToken", token}}),
            "No file selected");
  // A chosen path without a last component has its own text, spelled differently from the `Invalid
  // filename` of the name rule.
  EXPECT_EQ(attach(picked.string() + "/").body, "Invalid file name");

  // The name is fine and only the source is absent, so the failure comes from the copy. No list
  // entry may remain for a file that was not stored.
  Answer a = attach(picked / "gone.pdf");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body.rfind("Failed to copy file: ", 0), 0u) << a.body;
  EXPECT_EQ(list_of(kRecord), "[]");
  EXPECT_FALSE(fs::exists(stored("gone.pdf")));
}

TEST_F(Attachments, UnknownRecordOrAttachment) {
  EXPECT_EQ(run_select("KD-NOPE0000").body, "Medical record not found");
  EXPECT_FALSE(fs::exists(app->app.data_dir / "attachments" / "KD-NOPE0000"));
  // Deleting from an unknown record answers as if it had no list, unlike attaching and opening,
  // which report the record as missing.
  EXPECT_EQ(app->err("delete_attachment", delete_args("KD-NOPE0000", "x")), "No attachments found on this record");
  EXPECT_EQ(app->err("open_attachment", open_args("KD-NOPE0000", "a.txt")), "Medical record not found");

  ASSERT_TRUE(attach(pick("a.txt", "x")).ok);
  std::string before = list_of(kRecord);
  EXPECT_EQ(app->err("delete_attachment", delete_args(kRecord, "no-such-id")), "Attachment not found.");
  EXPECT_EQ(list_of(kRecord), before);
  EXPECT_TRUE(fs::exists(stored("a.txt")));
}

TEST_F(Attachments, UnreadableListIsNeitherOverwrittenNorEmptied) {
  add_record("KD-REC00002", "[{\"id\":\"e1\",\"name\":\"old.pdf\"");  // cut short
  // Had the broken text been treated as an empty list, the new entry would have replaced it and
  // the record would have lost `old.pdf`. The refusal also comes before the record's folder is
  // made.
  EXPECT_EQ(run_select("KD-REC00002").body, "Failed to read attachment list: the stored list is not a JSON array");
  EXPECT_EQ(list_of("KD-REC00002"), "[{\"id\":\"e1\",\"name\":\"old.pdf\"");
  EXPECT_FALSE(fs::exists(app->app.data_dir / "attachments" / "KD-REC00002"));
  EXPECT_EQ(app->err("delete_attachment", delete_args("KD-REC00002", "e1")), "Attachment not found.");
  EXPECT_EQ(list_of("KD-REC00002"), "[{\"id\":\"e1\",\"name\":\"old.pdf\"");
}

TEST_F(Attachments, ElementsOfOtherShapesSurviveRewritten) {
  add_record("KD-REC00003", "[ 7, {\"z\": true, \"name\": \"n.txt\", \"a\": [1, 2.5]}, \"s\", {\"id\": \"e2\"} ]");
  ASSERT_TRUE(attach(pick("b.txt", "x"), "KD-REC00003").ok);
  json list = json::parse(list_of("KD-REC00003"));
  std::string id = list.at(4).at("id");
  // Rewriting drops spaces and sorts keys, but the four planted elements keep their values and
  // their order, with the new entry behind them at index 4.
  EXPECT_EQ(list_of("KD-REC00003"),
            "[7,{\"a\":[1,2.5],\"name\":\"n.txt\",\"z\":true},\"s\",{\"id\":\"e2\"},"
            "{\"date_added\":1700000000,\"id\":\"" +
                id + "\",\"name\":\"b.txt\"}]");
  // An entry without a name is not deletable; the list stays as it was.
  EXPECT_EQ(app->err("delete_attachment", delete_args("KD-REC00003", "e2")), "Attachment not found.");
  ASSERT_TRUE(app->call("delete_attachment", delete_args("KD-REC00003", id)).ok);
  EXPECT_EQ(list_of("KD-REC00003"), "[7,{\"a\":[1,2.5],\"name\":\"n.txt\",\"z\":true},\"s\",{\"id\":\"e2\"}]");
}

TEST_F(Attachments, ListedNameThatBreaksTheRuleLosesItsEntryButNoFileOutside) {
  fs::path outside = app->app.data_dir / "attachments" / "victim.txt";
  fs::create_directories(outside.parent_path());
  std::ofstream(outside) << "keep";
  add_record("KD-REC00004", "[{\"date_added\":1,\"id\":\"e9\",\"name\":\"../victim.txt\"}]");
  // From the folder of KD-REC00004 the listed name leads up to `attachments/victim.txt`. The entry
  // goes, so the user can still get rid of it, while the file it points to stays.
  EXPECT_TRUE(app->ok("delete_attachment", delete_args("KD-REC00004", "e9")).is_null());
  EXPECT_EQ(list_of("KD-REC00004"), "[]");
  EXPECT_EQ(read_file(outside), "keep");
}

// A list from an older release may name one file twice: removing one
// entry keeps the file while the other names it (the hub's route and the
// re-apply of a desk's deletion take the same rule).
TEST_F(Attachments, AFileNamedTwiceStaysWhileAnEntryNamesIt) {
  add_record("KD-REC00005", R"([{"date_added":1,"id":"e1","name":"x.txt"},{"date_added":2,"id":"e2","name":"x.txt"}])");
  fs::path file = app->app.data_dir / "attachments" / "KD-REC00005" / "x.txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "scan";
  EXPECT_TRUE(app->ok("delete_attachment", delete_args("KD-REC00005", "e1")).is_null());
  EXPECT_EQ(list_of("KD-REC00005"), R"([{"date_added":2,"id":"e2","name":"x.txt"}])");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(app->ok("open_attachment", {{"recordId", "KD-REC00005"}, {"filename", "x.txt"}, {"sessionToken", token}})
                  .is_null());
  // With `e1` gone, `e2` is the last entry that names the file, so this deletion removes the file
  // as well.
  EXPECT_TRUE(app->ok("delete_attachment", delete_args("KD-REC00005", "e2")).is_null());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Attachments, SpokeQueuesExactUploadAndDeleteWithoutAuditRows) {
  app->set_mode("spoke");
  std::string name = "scan 1#?%.txt";
  // The length of 5 carries the NUL and the 0xff byte along, so the upload is tested with binary
  // content. In the payload `68 69 00` becomes `aGkA`, and the two bytes left, `ff 21`, become
  // `/yE=` with one padding sign.
  ASSERT_TRUE(attach(pick(name, std::string("hi\0\xff!", 5))).ok);
  {
    auto l = app->lock();
    Stmt st(l.db(), "SELECT endpoint, method, payload, synced FROM pending_changes ORDER BY id");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "/medical_records/KD-REC00001/attachments");
    EXPECT_EQ(st.text(1), "POST");
    EXPECT_EQ(st.text(2), "{\"filename\":\"scan 1#?%.txt\",\"content_base64\":\"aGkA/yE=\"}");
    EXPECT_EQ(st.int64(3), 0);
    EXPECT_FALSE(st.step());
  }
  ASSERT_TRUE(app->call("delete_attachment", delete_args(kRecord, first_id())).ok);
  {
    auto l = app->lock();
    Stmt st(l.db(), "SELECT endpoint, method, payload FROM pending_changes ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(st.step());
    // In the path the name is percent-encoded: space as 20, # as 23, ? as 3F and % as 25. Left as
    // they are, # or ? would end the path early and name another file.
    EXPECT_EQ(st.text(0), "/medical_records/KD-REC00001/attachments/scan%201%23%3F%25.txt");
    EXPECT_EQ(st.text(1), "DELETE");
    EXPECT_EQ(st.text(2), "{\"user_id\":\"" + vet + "\"}");
  }
  EXPECT_EQ(count(*app, "SELECT COUNT(*) FROM pending_changes"), 2);
  EXPECT_EQ(count(*app, "SELECT COUNT(*) FROM audit_logs WHERE action LIKE '%attachment'"), 0);
  EXPECT_EQ(list_of(kRecord), "[]");
  EXPECT_EQ(app->err("open_attachment", open_args(kRecord, name)), "File missing locally. Please wait for sync.");
}

// Written straight from the file, piece by piece, the queued text must be
// exactly the payload's own: sizes around the pieces' edges and names that
// need escaping.
TEST(AttachmentPayload, FromTheFileIsThePayloadsOwnText) {
  TempDir dir;
  std::string bytes;
  // The largest product, 200002 * 7919, is about 1.58 billion and still fits an int. Beyond
  // roughly 271000 bytes it would overflow.
  for (int i = 0; i < 200003; ++i) bytes += static_cast<char>((i * 7919) >> 3);
  // Base64 works on groups of three bytes. 65535 is a multiple of three, 65536 leaves one byte
  // over, and 65534 and 65537 leave two, so each kind of padding is met near that edge.
  for (size_t size : {0, 1, 2, 3, 65534, 65535, 65536, 65537, 200003}) {
    for (std::string name : {"scan.pdf", "a \"quoted\" \\ name\x01.txt", "r\xC3\xB6ntgen.png"}) {
      fs::path file = dir.path / "f";
      std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
      std::string want = to_json_text(SyncAttachmentPayload{name, base64_encode(std::string_view(bytes).substr(0, size))});
      EXPECT_EQ(attachment_payload_text(name, file), want) << size << " " << name;
    }
  }
  EXPECT_THROW(attachment_payload_text("x", dir.path / "missing"), CmdError);
}

TEST_F(Attachments, SameNameGetsAFreeVariantAndItsOwnFile) {
  fs::create_directories(picked / "a");
  fs::create_directories(picked / "b");
  fs::create_directories(picked / "c");
  // Each file holds the name of its folder, so the contents show which source ended up under which
  // stored name.
  for (const char* dir : {"a", "b", "c"}) {
    fs::path p = picked / dir / "xray.txt";
    std::ofstream(p) << dir;
    ASSERT_TRUE(attach(p).ok);
  }
  json list = json::parse(list_of(kRecord));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "xray.txt");
  EXPECT_EQ(list[1]["name"], "xray (2).txt");
  EXPECT_EQ(list[2]["name"], "xray (3).txt");
  EXPECT_EQ(read_file(stored("xray.txt")), "a");
  EXPECT_EQ(read_file(stored("xray (2).txt")), "b");
  EXPECT_EQ(read_file(stored("xray (3).txt")), "c");
  EXPECT_EQ(count(*app, "SELECT COUNT(*) FROM audit_logs WHERE details = 'Attached file: xray (2).txt'"), 1);

  // Deleting one entry removes its own file only.
  ASSERT_TRUE(app->call("delete_attachment", delete_args(kRecord, list[0]["id"])).ok);
  EXPECT_FALSE(fs::exists(stored("xray.txt")));
  EXPECT_EQ(read_file(stored("xray (2).txt")), "b");

  // A file the list no longer names is not written over either; a name
  // without extension is numbered at its end.
  std::ofstream(stored("notes")) << "orphan";
  ASSERT_TRUE(attach(pick("notes", "new")).ok);
  EXPECT_EQ(read_file(stored("notes")), "orphan");
  EXPECT_EQ(read_file(stored("notes (2)")), "new");

  // A spoke queues the upload under the stored name.
  app->set_mode("spoke");
  // `notes` and `notes (2)` are both taken by now, so this copy becomes `notes (3)`; `bmV3` is the
  // text `new`.
  ASSERT_TRUE(attach(picked / "notes").ok);
  EXPECT_EQ(queued_changes(*app).at(0).payload, R"j({"filename":"notes (3)","content_base64":"bmV3"})j");
}

TEST_F(Attachments, LongestNameAttachedTwiceGetsAShortenedVariant) {
  std::string name = std::string(251, 'n') + ".pdf";
  ASSERT_TRUE(attach(pick(name, "one")).ok);
  Answer second = attach(picked / name);
  ASSERT_TRUE(second.ok) << second.body;
  // Without shortening, the name would have 259 bytes, more than common file systems take.
  EXPECT_EQ(json::parse(second.body), std::string(247, 'n') + " (2).pdf");
  EXPECT_EQ(read_file(stored(std::string(247, 'n') + " (2).pdf")), "one");
}

// A source cut short or written to while it is copied: stored, the copy
// would match neither the file before nor the file after.
TEST_F(Attachments, SourceChangedDuringTheCopyIsRefusedAndNothingStored) {
  struct Case {
    const char* what;
    void (*change)(const fs::path&);
  } cases[] = {
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 1 << 20); }},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << std::string(1 << 20, 'g'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path source = picked / (std::string(c.what) + ".bin");
    std::ofstream(source).close();
    // At 400 MiB the copy lasts long enough for the thread to notice it and step in.
    fs::resize_file(source, uint64_t(400) << 20);  // sparse: no room taken
    fs::path dir = stored("x").parent_path();
    fs::create_directories(dir);
    // Changes the source as soon as the copy's file (open, without a name,
    // in the record's folder) appears among the process's descriptors.
    std::atomic<bool> done{false}, changed{false};
    // Watches the links in /proc/self/fd. The slash after the folder's path makes sure that a file
    // within it matches and not an open descriptor of the folder itself. Read errors go to `ec`,
    // since a descriptor may close between listing and reading.
    std::thread changer([&] {
      while (!done && !changed) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/self/fd", ec))
          if (fs::read_symlink(e.path(), ec).string().rfind(dir.string() + "/", 0) == 0) {
            c.change(source);
            changed = true;
            break;
          }
      }
    });
    Answer a = attach(source);
    // Ends the search if the copy finished first. The join must come before the assertion below,
    // because leaving the scope with an unjoined thread would terminate the whole program.
    done = true;
    changer.join();
    ASSERT_TRUE(changed) << "the copy ended before the source could be changed";
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "The chosen file changed while it was being copied; nothing was attached.");
    EXPECT_EQ(list_of(kRecord), "[]");
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove(source);
  }
}

TEST_F(Attachments, CopyFailingHalfWayKeepsTheStoredFile) {
  ASSERT_TRUE(attach(pick("xray.txt", "first")).ok);
  fs::path big = picked / "big" / "xray.txt";
  fs::create_directories(big.parent_path());
  std::ofstream(big) << std::string(3 << 20, 'x');
  std::string before = list_of(kRecord);

  // A file size limit stands in for a full disk: writes past 1 MiB fail.
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // Passing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with an error, as on a full disk.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so an ordinary process may raise it again afterwards.
  small.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &small);
  Answer a = attach(big);
  // Limit and handler are put back before the first check, since both apply to the whole process,
  // including the test's own output.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body.rfind("Failed to copy file: ", 0), 0u) << a.body;
  EXPECT_EQ(read_file(stored("xray.txt")), "first");
  EXPECT_EQ(list_of(kRecord), before);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(stored("xray.txt").parent_path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"xray.txt"});  // no partial copy behind
}

TEST_F(Attachments, SpokeRefusesAFileTooLargeForTheHubBeforeCopying) {
  const uintmax_t limit = 25u * 1024 * 1024;
  fs::path big = picked / "big.pdf";
  fs::path exact = picked / "exact.pdf";
  std::ofstream(big).close();
  std::ofstream(exact).close();
  // 26214400 bytes pass and one more does not. `resize_file` sets the length without writing the
  // content, so the files need hardly any room.
  fs::resize_file(big, limit + 1);
  fs::resize_file(exact, limit);

  app->set_mode("spoke");
  Answer refused = attach(big);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "File is too large: attachments sent to the Hub can be at most 25 MiB.");
  EXPECT_FALSE(fs::exists(stored("big.pdf")));
  EXPECT_EQ(count(*app, "SELECT COUNT(*) FROM pending_changes"), 0);
  EXPECT_EQ(list_of(kRecord), "[]");

  EXPECT_TRUE(attach(exact).ok);
  EXPECT_EQ(count(*app, "SELECT COUNT(*) FROM pending_changes"), 1);

  // A standalone clinic keeps large files: they never travel.
  app->set_mode("standalone");
  EXPECT_TRUE(attach(big).ok);
}

TEST_F(Attachments, RolesAndOpenerFailure) {
  std::string staff = app->session_for(app->add_user("desk", "staff"));
  ASSERT_TRUE(attach(pick("a.txt", "x")).ok);
  const std::string denied = "Permission denied: User role 'staff' is not authorized for this action";
  // No dialog answer is queued, so this message instead of `No file selected` shows that the role
  // is checked before the dialog.
  EXPECT_EQ(app->err("select_and_copy_attachment", {{"recordId", kRecord}, {"sessionToken", staff}}), denied);
  EXPECT_EQ(
      app->err("delete_attachment", {{"recordId", kRecord}, {"attachmentId", first_id()}, {"sessionToken", staff}}),
      denied);
  EXPECT_TRUE(app->call("open_attachment", {{"recordId", kRecord}, {"filename", "a.txt"}, {"sessionToken", staff}}).ok);

  opener.fail = true;
  // The opener's own reason is passed on behind a fixed prefix.
  EXPECT_EQ(app->err("open_attachment", open_args(kRecord, "a.txt")), "Failed to open file: viewer crashed");
}

}  // namespace
}  // namespace kestrova::test
