// Argument reading and name matching of the dispatcher, on a table of its
// own so each case shows exactly what reached the handler.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/dispatcher.h"
#include "core/errors.h"

using namespace kestrova;

namespace {

json echo(const Args& a, std::initializer_list<std::pair<const char*, ArgKind>> keys) {
  json out = json::object();
  for (auto [k, kind] : keys) {
    switch (kind) {
      case ArgKind::Text: out[k] = a.text(k); break;
      case ArgKind::OptText: out[k] = a.opt_text(k) ? json(*a.opt_text(k)) : json("<none>"); break;
      case ArgKind::Int: out[k] = a.integer(k); break;
      case ArgKind::OptInt: out[k] = a.opt_int(k) ? json(*a.opt_int(k)) : json("<none>"); break;
      case ArgKind::Port: out[k] = a.port(k); break;
      case ArgKind::TextList: out[k] = a.texts(k); break;
      case ArgKind::InvoiceItems: out[k] = a.invoice_items(k).size(); break;
      case ArgKind::AdministeredItems: out[k] = a.administered_items(k).size(); break;
    }
  }
  return out;
}

// The handlers echo only part of what their commands declare, which shows that the check follows
// the declaration: get_owners does not read sessionToken, yet a call without it is refused.
CommandList table() {
  return {
      {"get_owners",
       {{"limit", ArgKind::OptInt}, {"offset", ArgKind::OptInt}, {"search", ArgKind::OptText},
        {"sessionToken", ArgKind::Text}},
       Run::Sync,
       [](CommandContext&, const Args& a) {
         return echo(a, {{"limit", ArgKind::OptInt}, {"offset", ArgKind::OptInt}, {"search", ArgKind::OptText}});
       }},
      {"create_owner",
       {{"name", ArgKind::Text}, {"phone", ArgKind::OptText}, {"createdAt", ArgKind::Int},
        {"sessionToken", ArgKind::Text}},
       Run::Sync, [](CommandContext&, const Args& a) { return echo(a, {{"name", ArgKind::Text}}); }},
      {"create_invoice", {{"petId", ArgKind::Text}, {"items", ArgKind::InvoiceItems}, {"sessionToken", ArgKind::Text}},
       Run::Sync, [](CommandContext&, const Args& a) { return echo(a, {{"items", ArgKind::InvoiceItems}}); }},
      {"create_medical_record",
       {{"petId", ArgKind::Text}, {"sessionToken", ArgKind::Text}, {"administeredItems", ArgKind::AdministeredItems}},
       Run::Sync,
       [](CommandContext&, const Args& a) { return echo(a, {{"administeredItems", ArgKind::AdministeredItems}}); }},
      {"set_network_config", {{"hubPort", ArgKind::Port}}, Run::Sync,
       [](CommandContext&, const Args& a) { return echo(a, {{"hubPort", ArgKind::Port}}); }},
      {"get_pets_by_ids", {{"petIds", ArgKind::TextList}}, Run::Sync,
       [](CommandContext&, const Args& a) { return echo(a, {{"petIds", ArgKind::TextList}}); }},
      {"fails", {}, Run::Sync, [](CommandContext&, const Args&) -> json { throw CmdError("Failed to do: because"); }},
  };
}

struct Case {
  const char* command;
  const char* args;
  const char* expected;  // "ok <json>" or "err <text>"
};

// Flattens a dispatch into one string: the returned bool tells whether the name is known, the
// callback brings the answer. The callback writes to the local out, so this suits only commands
// that answer before dispatch_command returns; a later answer would write to a string that is
// gone.
std::string call(Dispatcher& d, const std::string& name, const json& args) {
  std::string out = "<no answer>";
  bool found = d.dispatch_command(name, args, [&](Answer a) { out = (a.ok ? "ok " : "err ") + a.body; });
  return found ? out : "<not found>";
}

class ArgReading : public ::testing::TestWithParam<Case> {};

TEST_P(ArgReading, AnswersAsExpected) {
  // The third argument is 0 where the table has only Sync commands; the test with an Async command
  // passes 2.
  Dispatcher d(table(), CommandContext{}, 0);
  EXPECT_EQ(call(d, GetParam().command, json::parse(GetParam().args)), GetParam().expected);
}

// An optional that is null or absent reads as none, while null for a required text is a type
// error, and a key the command does not declare is ignored. create_owner without name and
// sessionToken is refused for name, the one declared first. 9223372036854775808 is one more than
// the largest i64, so it fails on its value and not on its type; 65535 and 70000 do the same for
// u16. Command names match exactly, down to case and a trailing space.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgReading,
    ::testing::Values(
        Case{"get_owners", R"({"limit":null,"search":null,"sessionToken":"t"})",
             R"(ok {"limit":"<none>","offset":"<none>","search":"<none>"})"},
        Case{"get_owners", R"({"limit":5,"offset":-1,"search":"","sessionToken":"t"})",
             R"(ok {"limit":5,"offset":-1,"search":""})"},
        Case{"get_owners", R"({"limit":2.5,"sessionToken":"t"})",
             "err invalid args `limit` for command `get_owners`: invalid type: floating point `2.5`, expected i64"},
        Case{"get_owners", R"({"limit":"5","sessionToken":"t"})",
             "err invalid args `limit` for command `get_owners`: invalid type: string \"5\", expected i64"},
        Case{"get_owners", R"({"limit":9223372036854775808,"sessionToken":"t"})",
             "err invalid args `limit` for command `get_owners`: invalid value: integer `9223372036854775808`, "
             "expected i64"},
        Case{"get_owners", R"({})",
             "err invalid args `sessionToken` for command `get_owners`: command get_owners missing required key "
             "sessionToken"},
        Case{"get_owners", R"({"sessionToken":null})",
             "err invalid args `sessionToken` for command `get_owners`: invalid type: null, expected a string"},
        Case{"create_owner", R"({"createdAt":1})",
             "err invalid args `name` for command `create_owner`: command create_owner missing required key name"},
        Case{"create_owner", R"({"name":"Ann","createdAt":1,"sessionToken":"t","extra":[1]})",
             R"(ok {"name":"Ann"})"},
        Case{"create_invoice", R"({"petId":"p","items":[["a",1,2]],"sessionToken":"t"})",
             "err invalid args `items` for command `create_invoice`: invalid length 3, expected a tuple of size 2"},
        Case{"create_invoice", R"({"petId":"p","items":[["a","1"]],"sessionToken":"t"})",
             "err invalid args `items` for command `create_invoice`: invalid type: string \"1\", expected f64"},
        Case{"create_invoice", R"({"petId":"p","items":[["a",1],["b",2.5]],"sessionToken":"t"})",
             R"(ok {"items":2})"},
        Case{"create_medical_record", R"({"petId":"p","sessionToken":"t"})",
             "err invalid args `administeredItems` for command `create_medical_record`: command create_medical_record "
             "missing required key administeredItems"},
        Case{"create_medical_record", R"({"petId":"p","sessionToken":"t","administeredItems":[]})",
             R"(ok {"administeredItems":0})"},
        Case{"create_medical_record", R"({"petId":"p","sessionToken":"t","administeredItems":[["i",1.5]]})",
             "err invalid args `administeredItems` for command `create_medical_record`: invalid type: floating "
             "point `1.5`, expected i64"},
        Case{"set_network_config", R"({"hubPort":70000})",
             "err invalid args `hubPort` for command `set_network_config`: invalid value: integer `70000`, expected "
             "u16"},
        Case{"set_network_config", R"({"hubPort":-1})",
             "err invalid args `hubPort` for command `set_network_config`: invalid value: integer `-1`, expected u16"},
        Case{"set_network_config", R"({"hubPort":65535})", R"(ok {"hubPort":65535})"},
        Case{"get_pets_by_ids", R"({"petIds":["a",3]})",
             "err invalid args `petIds` for command `get_pets_by_ids`: invalid type: integer `3`, expected a string"},
        Case{"get_pets_by_ids", R"({"petIds":[]})", R"(ok {"petIds":[]})"},
        Case{"fails", R"({})", "err Failed to do: because"},
        Case{"Get_owners", R"({})", "<not found>"}, Case{"get_owners ", R"({})", "<not found>"},
        Case{"get_owner", R"({})", "<not found>"}));

TEST(Dispatcher, ArgumentsAreCheckedBeforeTheCommandRuns) {
  std::atomic<int> runs{0};
  CommandList t = {{"c", {{"a", ArgKind::Int}}, Run::Sync, [&](CommandContext&, const Args&) {
                      ++runs;
                      return json(nullptr);
                    }}};
  Dispatcher d(std::move(t), CommandContext{}, 0);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // answer begins with this prefix.
  EXPECT_EQ(call(d, "c", json::parse(R"({"a":"x"})")).rfind("err invalid args `a`", 0), 0u);
  EXPECT_EQ(runs, 0);
  // A null result is still an answer: its body is the JSON text null.
  EXPECT_EQ(call(d, "c", json::parse(R"({"a":1})")), "ok null");
  EXPECT_EQ(runs, 1);
}

TEST(Dispatcher, ResultThatIsNotValidUtf8IsAnsweredAsAnError) {
  // The byte 0xff occurs in no UTF-8 text. The json value accepts it when it is built, and only
  // writing it out throws, so the handler itself succeeds and the failure has to be turned into an
  // answer after it returns.
  CommandList t = {{"c", {}, Run::Sync, [](CommandContext&, const Args&) { return json(std::string("\xff")); }}};
  Dispatcher d(std::move(t), CommandContext{}, 0);
  EXPECT_EQ(call(d, "c", json::object()), "err Failed to send the answer: it holds text that is not valid UTF-8");
}

TEST(Dispatcher, TextWrittenAlreadyIsSentAsItIsOrRefusedLikeADump) {
  // Holds the real exception that dump() throws for such text, so the command "bad" can return it
  // beside its text. The handler captures it by reference, so it has to outlive the calls made
  // through d.
  std::exception_ptr not_utf8;
  try {
    (void)json(std::string("\xff")).dump();
  } catch (const json::exception&) {
    not_utf8 = std::current_exception();
  }
  CommandList t = {
      {"list", {}, Run::Sync, [](CommandContext&, const Args&) { return JsonText{R"([{"a":1.0}])", {}}; }},
      {"bad", {}, Run::Sync, [&](CommandContext&, const Args&) { return JsonText{R"(["\xff"])", not_utf8}; }},
  };
  Dispatcher d(std::move(t), CommandContext{}, 0);
  EXPECT_EQ(call(d, "list", json::object()), R"(ok [{"a":1.0}])");
  // In the raw literal, \xff is four plain characters, so it is the exception beside the text, not
  // the bytes of the text, that makes this an error.
  EXPECT_EQ(call(d, "bad", json::object()), "err Failed to send the answer: it holds text that is not valid UTF-8");
}

TEST(Dispatcher, AsyncCommandAnswersLaterWhileSyncCommandsGoOn) {
  std::promise<void> release;
  // A std::future can only be moved; share() makes it copyable, so the handler can capture its own
  // copy and stay copyable itself.
  auto gate = release.get_future().share();
  CommandList t = {
      {"slow", {}, Run::Async,
       [gate](CommandContext&, const Args&) {
         // Blocks the thread that runs the command until release is set. Run on the calling
         // thread, it would keep dispatch_command below from returning, and the test would hang.
         gate.wait();
         return json("done");
       }},
      {"fast", {}, Run::Sync, [](CommandContext&, const Args&) { return json(1); }},
  };
  Dispatcher d(std::move(t), CommandContext{}, 2);
  std::promise<Answer> slow;
  ASSERT_TRUE(d.dispatch_command("slow", json::object(), [&](Answer a) { slow.set_value(a); }));
  // May come after the dispatch, since the promise keeps an answer set before the future is taken.
  auto slow_answer = slow.get_future();
  EXPECT_EQ(call(d, "fast", json::object()), "ok 1");
  // A wait of zero only asks: timeout means slow has not answered, although fast already has.
  EXPECT_EQ(slow_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Has to come before get(), which blocks until the slow command answers.
  release.set_value();
  // The body is JSON text, so the string carries its quotes.
  EXPECT_EQ(slow_answer.get().body, "\"done\"");
}

}  // namespace
