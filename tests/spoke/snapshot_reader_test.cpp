/*
 * Checks the reader that turns a snapshot's JSON text into table rows, either collected by
 * parse_sync_data or handed call by call to a SyncSink. The helpers build a valid snapshot with
 * empty lists and then alter one spot in its text, because a repeated member or an unusual number
 * spelling would not survive in a JSON object. Faults are compared by their words and their line
 * and column. The last test logs the sink's calls to show that neither cutting the text into
 * pieces nor reading ahead on another thread changes the outcome.
 */
#include "spoke/snapshot_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>

namespace kestrova {
namespace {

using nlohmann::ordered_json;

// A snapshot with every list empty except the ones given.
std::string snapshot(const ordered_json& lists = ordered_json::object()) {
  ordered_json s = ordered_json::object();
  // Every list has to be there even when empty, since a missing one is a fault. ordered_json keeps
  // insertion order, so the text follows sync_tables().
  for (const auto& def : sync_tables()) s[def.member] = ordered_json::array();
  // A list already present is replaced where it stands; an unknown name would be added at the end.
  for (const auto& [k, v] : lists.items()) s[k] = v;
  return s.dump();
}

// Replaces `member` of `list`'s only record with raw JSON text (or drops it
// when raw is empty) and reads the result.
Result<SyncData> with_member(const std::string& list, ordered_json record, const std::string& member,
                      const std::string& raw) {
  record.erase(member);
  std::string body = record.dump();
  if (!raw.empty()) {
    std::string field = "\"" + member + "\":" + raw;
    // The member goes in as raw text so that spellings like 5e0 reach the reader untouched. With
    // phone and null, {"id":"A"} becomes {"phone":null,"id":"A"}: substr(1) drops the old opening
    // brace. An empty record gets no comma.
    body = body == "{}" ? "{" + field + "}" : "{" + field + "," + body.substr(1);
  }
  std::string text = snapshot();
  std::string marker = "\"" + list + "\":[]";
  // Relies on dump() writing no spaces and on list being one of the snapshot's own. Otherwise find
  // gives npos and replace throws.
  text.replace(text.find(marker), marker.size(), "\"" + list + "\":[" + body + "]");
  return parse_sync_data(text);
}

// This and the records below are valid as they stand, so a case that changes one member knows
// where a fault comes from.
const ordered_json kUser = {{"id", "U-1"},           {"username", "ann"},  {"hashed_pw", "$2b$12$x"},
                            {"role", "vet"},         {"created_at", 5},    {"password_changed", true},
                            {"failed_attempts", 0},  {"lockout_until", 0}};
const ordered_json kOwner = {{"id", "KD-1"}, {"name", "Ann"}, {"phone", nullptr}, {"created_at", 1}};
const ordered_json kInventory = {{"id", "I-1"}, {"name", "Gauze"}, {"item_type", "supply"}, {"stock", 5},
                                 {"unit", "box"}};
const ordered_json kInvoice = {{"id", "V-1"}, {"pet_id", "P-1"}, {"total_amount", 12.5}, {"status", "unpaid"},
                               {"created_at", 3}};
const ordered_json kItem = {{"id", "T-1"}, {"invoice_id", "V-1"}, {"description", "x"}, {"amount", 1.0}};
// The id is a string in the text but is stored as an integer, 17.
const ordered_json kAudit = {{"id", "17"}, {"user_id", "U-1"}, {"action", "a"}, {"target_id", "t"},
                             {"details", "d"}, {"timestamp", 9}};

TEST(SnapshotReader, EmptyListsReadAsEmptyTables) {
  auto r = parse_sync_data(snapshot());
  ASSERT_TRUE(r) << r.error;
  for (const auto& t : r->tables) EXPECT_EQ(t.rows, 0u);
}

TEST(SnapshotReader, RecordsStoreEachMemberByItsKind) {
  // The members are given in the reverse of the column order, to show that position in the text
  // does not decide the cell.
  ordered_json pet = {{"breed", "Beagle"}, {"species", "Dog"}, {"name", "Rex"}, {"owner_id", "KD-1"}, {"id", "P-1"}};
  auto r = parse_sync_data(snapshot({{"users", {kUser}}, {"pets", {pet}}, {"invoices", {kInvoice}},
                                     {"audit_logs", {kAudit}}}));
  ASSERT_TRUE(r) << r.error;
  // Tables are indexed in sync_tables() order: 0 is users, 3 pets, 7 invoices and 10 audit_logs.
  // With a single row, a cell's index is its column.
  const auto& users = r->tables[0];
  ASSERT_EQ(users.rows, 1u);
  EXPECT_EQ(std::get<std::string>(users.cells[1].v), "ann");
  EXPECT_EQ(std::get<int64_t>(users.cells[5].v), 1);  // the flag as 1
  // Members in any order land in column order.
  const auto& pets = r->tables[3];
  EXPECT_EQ(std::get<std::string>(pets.cells[0].v), "P-1");
  EXPECT_EQ(std::get<std::string>(pets.cells[4].v), "Beagle");
  EXPECT_EQ(std::get<double>(r->tables[7].cells[2].v), 12.5);
  EXPECT_EQ(std::get<int64_t>(r->tables[10].cells[0].v), 17);
}

TEST(SnapshotReader, SnapshotMembersInAnyOrderWithExtrasSkipped) {
  ordered_json s = ordered_json::object();
  s["extra"] = {{"deep", {{{"a", {1, 2, {{"b", nullptr}}}}}}}};
  // The lists are written last to first, between one unknown member ahead of them and another
  // behind.
  for (auto it = sync_tables().rbegin(); it != sync_tables().rend(); ++it) s[it->member] = ordered_json::array();
  s["owners"] = {kOwner};
  s["zzz"] = "tail";
  auto r = parse_sync_data(s.dump());
  ASSERT_TRUE(r) << r.error;
  // Index 1 is still owners: the table's place comes from sync_tables(), not from the order in the
  // text.
  EXPECT_EQ(r->tables[1].rows, 1u);
}

TEST(SnapshotReader, MemberKindsAcceptAndRefuse) {
  struct Case {
    std::string list;
    ordered_json record;
    std::string member;
    std::string raw;  // empty: member absent
    bool reads;
    std::string error_part;
  };
  // A nullable member such as phone may be null or absent, while username may be neither. Numbers
  // are judged by spelling: 5.0 is refused for an integer although it is whole, yet 12 is accepted
  // for a real. The limits of int64_t read, and one above the maximum is refused. An audit id may
  // be an integer or a string holding a whole one, sign included.
  const Case cases[] = {
      {"owners", kOwner, "phone", "", true, ""},
      {"owners", kOwner, "phone", "null", true, ""},
      {"owners", kOwner, "phone", "\"555\"", true, ""},
      {"owners", kOwner, "phone", "5", false, "invalid type: integer `5`, expected a string or null"},
      {"users", kUser, "username", "null", false, "invalid type: null, expected a string"},
      {"users", kUser, "username", "", false, "missing field `username`"},
      {"users", kUser, "Username", "\"x\"", true, ""},  // extra member: username itself is still there
      {"users", kUser, "password_changed", "1", false, "invalid type: integer `1`, expected a boolean"},
      {"users", kUser, "password_changed", "0", false, "expected a boolean"},
      {"users", kUser, "password_changed", "false", true, ""},
      {"users", kUser, "created_at", "9223372036854775807", true, ""},
      {"users", kUser, "created_at", "-9223372036854775808", true, ""},
      {"users", kUser, "created_at", "9223372036854775808", false, "invalid value: integer `9223372036854775808`"},
      {"users", kUser, "created_at", "99999999999999999999999", false, "invalid value"},
      {"users", kUser, "created_at", "\"5\"", false, "invalid type: string \"5\", expected i64"},
      {"inventory", kInventory, "stock", "5.0", false, "invalid type: floating point `5.0`, expected i64"},
      {"inventory", kInventory, "stock", "5e0", false, "invalid type: floating point `5e0`"},
      {"invoices", kInvoice, "total_amount", "12", true, ""},
      {"invoice_items", kItem, "amount", "null", false, "invalid type: null, expected f64"},
      {"audit_logs", kAudit, "id", "17", true, ""},
      {"audit_logs", kAudit, "id", "\"-17\"", true, ""},
      {"audit_logs", kAudit, "id", "\"17a\"", false, "invalid value: string \"17a\""},
      {"audit_logs", kAudit, "id", "\"\"", false, "invalid value"},
      {"audit_logs", kAudit, "id", "\"99999999999999999999\"", false, "invalid value"},
      {"audit_logs", kAudit, "id", "1.5", false, "invalid type: floating point `1.5`"},
      {"audit_logs", kAudit, "target_id", "", true, ""},
      {"owners", kOwner, "name", "{\"a\":1}", false, "invalid type: map, expected a string"},
      {"owners", kOwner, "name", "[]", false, "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + "." + c.member + " = " + (c.raw.empty() ? "(absent)" : c.raw));
    auto r = with_member(c.list, c.record, c.member, c.raw);
    EXPECT_EQ(bool(r), c.reads) << r.error;
    if (!c.reads) {
      // Just a part is compared, as the full message also ends with a position that depends on the
      // record.
      EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
    }
  }
}

TEST(SnapshotReader, UsernameInWrongCaseIsAnExtraAndTheRealOneIsMissing) {
  ordered_json u = kUser;
  u.erase("username");
  // Names are matched with their case, so this member is skipped as unknown and does not stand in
  // for username.
  u["Username"] = "ann";
  auto r = parse_sync_data(snapshot({{"users", {u}}}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error.find("missing field `username`"), std::string::npos) << r.error;
}

TEST(SnapshotReader, ShapeFaultsEndTheReadingWithAPosition) {
  std::string ok = snapshot();
  std::string pet_null = ok;
  // The 9 is the length of the text being replaced, quotes, colon and brackets included; the other
  // replacements count the same way.
  pet_null.replace(pet_null.find("\"pets\":[]"), 9, "\"pets\":[null]");
  // substr(1) drops the opening brace, so the full snapshot follows and brings users a second
  // time.
  std::string dup_list = "{\"users\":[]," + ok.substr(1);
  std::string dup_id = snapshot();
  dup_id.replace(dup_id.find("\"owners\":[]"), 11,
                 R"("owners":[{"id":"A","id":"A","name":"n","created_at":1}])");
  std::string missing_list = ok;
  // The comma goes along with the list, so what is left is valid JSON and the fault is purely the
  // missing member.
  missing_list.replace(missing_list.find(",\"audit_logs\":[]"), 16, "");
  std::string list_null = ok;
  list_null.replace(list_null.find("\"pets\":[]"), 9, "\"pets\":null");
  std::string list_object = ok;
  list_object.replace(list_object.find("\"pets\":[]"), 9, "\"pets\":{}");
  // Our hub's list of the changes it recorded is read by the same rule.
  std::string recorded = ok.substr(0, ok.size() - 1) + ",\"recorded_changes\":[";
  // The text in recorded stops inside an open list, and each variant closes it in its own way.
  std::string dup_recorded = recorded + "],\"recorded_changes\":[]}";
  std::string recorded_no_status = recorded + R"({"change_id":"c","method":null,"path":null}]})";
  std::string recorded_text_status = recorded + R"({"change_id":"c","status":"200"}]})";
  // The NUL is built with std::string(1, '\0') because a plain literal turned into a string would
  // end at it. The last two texts show that a trailing comma and a comment are refused, as strict
  // JSON demands.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value"},
      {"  \n ", "EOF while parsing a value"},
      {"[]", "invalid type: sequence, expected struct SyncData"},
      {"null", "invalid type: null, expected struct SyncData"},
      {pet_null, "invalid type: null, expected struct SyncPet"},
      {list_null, "invalid type: null, expected a sequence"},
      {list_object, "invalid type: map, expected a sequence"},
      {dup_list, "duplicate field `users`"},
      {dup_id, "duplicate field `id`"},
      {missing_list, "missing field `audit_logs`"},
      {dup_recorded, "duplicate field `recorded_changes`"},
      {recorded_no_status, "missing field `status`"},
      {recorded_text_status, "invalid type: string \"200\", expected i64"},
      {ok + " x", "trailing characters"},
      {ok + "{}", "trailing characters"},
      // A NUL is no end of the text.
      {ok + std::string(1, '\0') + ",\"users\":[]}", "trailing characters"},
      {ok + std::string(1, '\0'), "trailing characters"},
      {ok.substr(0, ok.size() - 1), "end of input"},
      {"{\"users\":[],}", "syntax error"},
      {"{\"users\": [] // c\n}", "syntax error"},
  };
  for (const auto& [text, part] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_sync_data(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error.find(part), std::string::npos) << r.error;
    // A position is given for every case, even the empty text and faults that are valid JSON.
    EXPECT_NE(r.error.find(" at line "), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(" column "), std::string::npos) << r.error;
  }
}

TEST(SnapshotReader, PositionCountsLinesAndBytes) {
  auto r = parse_sync_data("{\n  \"users\": [],\n  \"users\": []\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error, "duplicate field `users` at line 3 column 9");
  // A fault of a value's kind far into the text, and the JSON reader's own.
  r = parse_sync_data("{\"owners\":[" + std::string(5000, ' ') + "{\"id\":5}]}");
  ASSERT_FALSE(r);
  // The opening text takes 11 bytes and the spaces 5000, which puts the 5 at column 5018. The
  // fault is placed one further, at the brace that ends the number.
  EXPECT_EQ(r.error, "invalid type: integer `5`, expected a string at line 1 column 5019");
  r = parse_sync_data("{\"owners\":\n[{\"id\":tru}]}");
  ASSERT_FALSE(r);
  // In the second line the brace after "tru" is byte 11, where the missing "e" should be. The last
  // 20 characters are exactly the position; the words before it are the JSON reader's own.
  EXPECT_EQ(r.error.substr(r.error.size() - 20), " at line 2 column 11") << r.error;
  r = parse_sync_data(snapshot() + "\n  " + std::string(1, '\0') + " x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error, "trailing characters at line 2 column 3");
}

TEST(SnapshotReader, TrailingWhitespaceReads) {
  EXPECT_TRUE(parse_sync_data(snapshot() + " \n\t\r\n"));
}

TEST(SnapshotReader, DeepNestingInASkippedMemberNeitherCrashesNorReads) {
  // Deep enough that a reader calling itself once per level would risk running out of stack.
  std::string deep(200000, '[');
  // These brackets are never closed, so the text must fail, but with an error instead of a crash.
  std::string text = "{\"x\":" + deep + snapshot().substr(1);
  auto r = parse_sync_data(text);
  EXPECT_FALSE(r);
  // The same depth with its closing brackets reads, so a skipped member has no nesting limit at
  // this depth.
  std::string balanced = "{\"x\":" + deep + std::string(200000, ']') + "," + snapshot().substr(1);
  EXPECT_TRUE(parse_sync_data(balanced));
}


// Writes down every call it gets; stops after `stop_after` records.
struct CallLog : SyncSink {
  // One short entry per call, in order. A record of table 1 with the text A in column 0 and a null
  // in column 2 gives "b1;s0=A;n2;e1;".
  std::string calls;
  size_t records = 0, stop_after = SIZE_MAX;
  void begin_record(size_t t) override { calls += "b" + std::to_string(t) + ";"; }
  void text(size_t c, std::string_view v) override { calls += "s" + std::to_string(c) + "=" + std::string(v) + ";"; }
  void integer(size_t c, int64_t v) override { calls += "i" + std::to_string(c) + "=" + std::to_string(v) + ";"; }
  // std::to_string writes six decimals, so 12.5 is logged as 12.500000.
  void real(size_t c, double v) override { calls += "r" + std::to_string(c) + "=" + std::to_string(v) + ";"; }
  void null(size_t c) override { calls += "n" + std::to_string(c) + ";"; }
  bool end_record(size_t t) override {
    calls += "e" + std::to_string(t) + ";";
    // Returning false asks the reader to stop. The record that reaches the limit is already logged
    // and counted, so a limit of 30000 leaves exactly 30000 records.
    return ++records < stop_after;
  }
};

// The text handed over `size` bytes at a time.
TextPieces in_pieces(const std::string& text, size_t size) {
  // The offset is shared, so a copy of the returned function goes on from where the other left
  // off.
  auto at = std::make_shared<size_t>(0);
  // The text is held by reference and the pieces are views into it, so it must outlive the
  // function; do not pass a temporary.
  return [&text, size, at] {
    // Ten bytes in sevens give pieces of 7 and 3 and then empty ones, which is how the reader can
    // tell that the text is over.
    std::string_view piece = std::string_view(text).substr(std::min(*at, text.size()), size);
    *at += piece.size();
    return piece;
  };
}

// However the text is cut, and whether it is read on the caller's thread
// or read ahead on another, the sink gets the same calls and a fault the
// same words and place. The large text crosses many of the read-ahead's
// batches, so the reader waits on the player as well.
TEST(SnapshotReader, PiecesAndReadingAheadChangeNothing) {
  ordered_json owners = ordered_json::array(), pets = ordered_json::array();
  // The names hold escaped quotes and a two-byte letter, so cuts can fall inside an escape or a
  // character. Every third phone is null, starting with the first.
  for (int i = 0; i < 40000; ++i) {
    owners.push_back({{"id", "KD-" + std::to_string(i)}, {"name", "Ann \"Q\" \u00e9 " + std::to_string(i)},
                      {"phone", i % 3 ? ordered_json("555") : ordered_json(nullptr)}, {"created_at", i}});
    pets.push_back({{"id", "P-" + std::to_string(i)}, {"owner_id", "KD-1"}, {"name", "Rex"}, {"species", "Dog"}});
  }
  std::string large = snapshot({{"users", {kUser}}, {"owners", owners}, {"pets", pets}, {"invoices", {kInvoice}},
                                {"audit_logs", {kAudit}}});
  // Keeps the large text large: if the records were trimmed, the waiting between reader and player
  // might no longer be exercised.
  ASSERT_GT(large.size(), size_t{5} << 20);
  std::string faulty = large;
  // Makes the id of the last owner a bare number. The fault then comes after nearly 40000 good
  // records, whose calls must still match.
  faulty.replace(faulty.rfind("\"KD-39999\""), 10, "39999");
  // Besides two good texts there are a late fault in a value, a syntax fault, a text cut off
  // halfway and one with bytes after its end.
  const std::string texts[] = {snapshot({{"users", {kUser}}, {"invoice_items", {kItem}}}), large, faulty,
                               "{\"owners\":\n[{\"id\":tru}]}", large.substr(0, large.size() / 2),
                               large + "\n " + std::string(1, '\0') + "{}"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    CallLog whole;
    // Reading the text in one go sets the standard for the other ways.
    Status expected = read_sync_data(text, &whole);
    for (size_t size : {size_t{1}, size_t{7}, size_t{65536}}) {
      if (size == 1 && text.size() > 100000) continue;  // a byte at a time is for the small texts
      CallLog here, ahead;
      Status read_here = read_sync_data(in_pieces(text, size), &here);
      Status read_ahead = read_sync_data_alongside(in_pieces(text, size), &ahead);
      EXPECT_EQ(bool(read_here), bool(expected));
      EXPECT_EQ(read_here.error, expected.error);
      EXPECT_EQ(read_ahead.error, expected.error);
      // For a faulty text this compares the calls made before the fault, so records already handed
      // over must agree as well.
      EXPECT_EQ(here.calls, whole.calls);
      EXPECT_EQ(ahead.calls, whole.calls);
    }
  }
  // Without a sink the text is still checked and the fault still reported.
  EXPECT_NE(read_sync_data(faulty, nullptr).error.find("expected a string"), std::string::npos);

  // A sink that stops ends the reading, with success, on both sides.
  CallLog here, ahead;
  // One user comes first, so the stop falls within the owners, far from the end of the text.
  here.stop_after = ahead.stop_after = 30000;
  EXPECT_TRUE(read_sync_data(in_pieces(large, 65536), &here));
  EXPECT_TRUE(read_sync_data_alongside(in_pieces(large, 65536), &ahead));
  EXPECT_EQ(here.records, 30000u);
  // Records read ahead beyond the stop must not reach the sink.
  EXPECT_EQ(ahead.calls, here.calls);
}

}  // namespace
}  // namespace kestrova
