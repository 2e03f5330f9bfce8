// What a user may pick as an attachment, through the real program: the
// headless shell's scripted dialog answers a FIFO, a device, a folder, a
// link, a plain file or one too large for the disk. Each is answered at
// once, while the program goes on answering other commands, and it still
// ends on SIGTERM afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/test_support.h"

namespace kestrova::test {
namespace {

using nlohmann::json;
const std::string kKey = "attachment-sources-key";

TEST(AttachmentSources, OnlyRegularFilesAreCopiedAndNoneHoldsTheProgram) {
  TempDir tmp;
  Process proc({KESTROVA_BIN, "--headless", "--port", "0"}, {{"XDG_DATA_HOME", tmp.path.string()},
                                                             {"TMPDIR", tmp.path.string()},
                                                             {"KESTROVA_HEADLESS_KEY", kKey},
                                                             {"KESTROVA_ADMIN_PASSWORD", kAdminPassword}});
  const Headless shell = wait_for_headless(proc, kKey);
  ASSERT_NE(shell.url, "") << proc.read_stderr();
  const std::vector<std::string> auth = {"Authorization: Bearer " + kKey, "Content-Type: application/json"};
  // The answer object ({"ok": ...} or {"error": ...}); null when none came
  // within the client's 30 s.
  auto call = [&shell](const std::string& name, const json& args) {
    auto r = shell.ipc(name, args.dump());
    return r.status == 0 ? json() : json::parse(r.body, nullptr, false);
  };

  json login = call("login_user", {{"username", "admin"}, {"password", kAdminPassword}});
  ASSERT_TRUE(login.contains("ok")) << login.dump();
  std::string token = login["ok"]["session_token"];
  ASSERT_EQ(call("change_password", {{"sessionToken", token}, {"oldPassword", kAdminPassword}, {"newPassword", "Second2pass"}}),
            json({{"ok", nullptr}}));
  json owner = call("create_owner", {{"name", "Ann"}, {"createdAt", 1}, {"sessionToken", token}});
  ASSERT_TRUE(owner.contains("ok")) << owner.dump();
  json pet = call("create_pet", {{"ownerId", owner["ok"]}, {"name", "Rex"}, {"species", "dog"}, {"sessionToken", token}});
  ASSERT_TRUE(pet.contains("ok")) << pet.dump();
  json record = call("create_medical_record", {{"petId", pet["ok"]}, {"dateAdded", 1}, {"sessionToken", token}, {"administeredItems", json::array()}});
  ASSERT_TRUE(record.contains("ok")) << record.dump();
  std::string record_id = record["ok"].is_string() ? record["ok"].get<std::string>() : record["ok"].value("id", "");

  fs::path picked = tmp.path / "picked";
  fs::create_directories(picked / "folder.pdf");
  ASSERT_EQ(mkfifo((picked / "pipe.txt").c_str(), 0600), 0);
  std::ofstream(picked / "scan.pdf") << "scan";
  fs::create_symlink(picked / "scan.pdf", picked / "link.pdf");
  // A sparse file larger than the disk's free space takes no room itself.
  struct statvfs v;
  ASSERT_EQ(statvfs(tmp.path.c_str(), &v), 0);
  std::ofstream(picked / "huge.pdf").close();
  fs::resize_file(picked / "huge.pdf", uint64_t(v.f_bavail) * v.f_frsize + (uint64_t(64) << 30));

  auto not_regular = [](const fs::path& p) {
    return json{{"error", "The chosen file is not a regular file: " + p.string()}};
  };
  struct Case {
    fs::path source;
    json answer;
  } cases[] = {
      {picked / "pipe.txt", not_regular(picked / "pipe.txt")},
      {"/dev/zero", not_regular("/dev/zero")},
      {picked / "folder.pdf", not_regular(picked / "folder.pdf")},
      {picked / "huge.pdf",
       {{"error", "Not enough free disk space for the chosen file: at least 1 GiB must stay free after copying it."}}},
      {picked / "link.pdf", {{"ok", "link.pdf"}}},
      {picked / "scan.pdf", {{"ok", "scan.pdf"}}},
  };
  for (const auto& c : cases) {
    auto queued = http_request("POST", shell.url + "/shell/dialogs", json{{"answers", {c.source.string()}}}.dump(), auth);
    ASSERT_EQ(queued.status, 200);
    auto attach = std::async(std::launch::async, [&] {
      return call("select_and_copy_attachment", {{"recordId", record_id}, {"sessionToken", token}});
    });
    EXPECT_TRUE(call("get_owners", {{"sessionToken", token}}).contains("ok")) << c.source;
    EXPECT_EQ(attach.get(), c.answer) << c.source;
  }
  // The link's file was copied, not the link.
  fs::path stored = tmp.path / "org.kestrova.app" / "attachments" / record_id / "link.pdf";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stored)));
  EXPECT_EQ(fs::file_size(stored), 4u);

  proc.signal(SIGTERM);
  EXPECT_EQ(proc.wait(), 0);
}

}  // namespace
}  // namespace kestrova::test
