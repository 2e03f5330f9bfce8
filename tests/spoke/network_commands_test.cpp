// The network settings commands and the installer store, driven through
// the dispatcher on a real database.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "hub/server.h"
#include "support/minisign_keys.h"
#include "support/test_support.h"

namespace kestrova {
namespace {

using test::TestApp;

// Each test builds its own TestApp and sends commands by name, through ok for an expected answer,
// err for an expected error text and call where either may come. The state they share is row 1 of
// network_config, which tests write directly under app.lock() and which the commands then read;
// inner braces end the lock before the next command goes out. Beyond the answers, the tests look
// at what a command leaves behind: audit rows, stored installers and temporary files. The later
// tests run a raw socket or a HubServer on the loopback as the other side.
const char* kBlocked =
    "Action blocked: A Spoke node cannot change its network topology. Please perform a factory reset to unlink.";

// The address, port and auth token are ones the command accepts, so a refusal comes from the
// session token or the mode. Tests that need another fault change one key of the result.
json set_args(const std::string& token, const std::string& mode) {
  return {{"sessionToken", token}, {"mode", mode}, {"hubIp", "10.0.0.5"}, {"hubPort", 7891}, {"authToken", "KR-AAAA-BBBB"}};
}

TEST(NetworkConfigCommands, TokenOnlyForAdmins) {
  TestApp app;
  {
    auto l = app.lock();
    // Mode and port are not set here, so the "standalone" and 7890 expected below are what a fresh
    // database holds.
    l->run("UPDATE network_config SET auth_token = 'KR-1111-2222', hub_ip = NULL WHERE id = 1");
  }
  json admin = app.ok("get_network_config", {{"sessionToken", app.admin_token()}});
  // Comparing the whole text also fixes the order of the keys, and that a missing address is null
  // and not an empty string.
  EXPECT_EQ(admin.dump(), R"({"mode":"standalone","hub_ip":null,"hub_port":7890,"auth_token":"KR-1111-2222"})");
  // Other roles still get an answer, with the token blanked, and not a refusal.
  for (const char* role : {"staff", "vet"}) {
    std::string token = app.session_for(app.add_user(std::string("u_") + role, role));
    EXPECT_EQ(app.ok("get_network_config", {{"sessionToken", token}})["auth_token"], "") << role;
  }
}

TEST(NetworkConfigCommands, SetRefusalsInOrder) {
  TestApp app;
  std::string vet = app.session_for(app.add_user("vet1", "vet"));
  // token holds a role to sign in as, not a token; "" sends an empty one. The rows fix the order
  // of the checks: a spoke is refused even without a session, so the topology rule comes before
  // the sign-in, then come the role and last the mode's spelling, where "Hub" with a capital does
  // not pass.
  struct Case {
    std::string mode_before, token, mode, text;
  } cases[] = {
      {"spoke", "", "hub", kBlocked},
      {"spoke", "admin", "standalone", kBlocked},
      {"standalone", "", "hub", "Authentication required to change network settings"},
      {"standalone", "vet", "hub", "Permission denied: User role 'vet' is not authorized for this action"},
      {"standalone", "admin", "Hub", "Invalid network mode. Must be standalone, hub, or spoke."},
  };
  for (const auto& c : cases) {
    app.set_mode(c.mode_before);
    std::string token = c.token == "admin" ? app.admin_token() : c.token == "vet" ? vet : "";
    EXPECT_EQ(app.err("set_network_config", set_args(token, c.mode)), c.text) << c.mode_before << " " << c.mode;
  }
  // A refused change leaves no audit row, whichever check refused it.
  EXPECT_EQ(test::count(app, "SELECT COUNT(*) FROM audit_logs WHERE action = 'set_network_config'"), 0);
  json big = set_args(app.admin_token(), "hub");
  // 70000 is past 65535, the highest port. The rest would be accepted from an admin, so the error
  // can only be about the port.
  big["hubPort"] = 70000;
  EXPECT_NE(app.err("set_network_config", big).find("invalid args"), std::string::npos);
}

TEST(NetworkConfigCommands, SavesAndAudits) {
  TestApp app;
  EXPECT_TRUE(app.ok("set_network_config", set_args(app.admin_token(), "hub")).is_null());
  json cfg = app.ok("get_network_config", {{"sessionToken", app.admin_token()}});
  EXPECT_EQ(cfg.dump(), R"({"mode":"hub","hub_ip":"10.0.0.5","hub_port":7891,"auth_token":"KR-AAAA-BBBB"})");
  auto rows = test::audit_rows(app);
  ASSERT_FALSE(rows.empty());
  // The newest row is the save just made, under the id of the admin whose session sent it.
  EXPECT_EQ(rows.back(), (test::AuditRow{"U-000001", "set_network_config", "system", "Network mode changed to hub"}));

  // A spoke may move to another hub, and an absent address is stored as NULL.
  app.set_mode("spoke");
  json args = set_args(app.admin_token(), "spoke");
  args.erase("hubIp");
  EXPECT_TRUE(app.ok("set_network_config", args).is_null());
  EXPECT_TRUE(app.ok("get_network_config", {{"sessionToken", app.admin_token()}})["hub_ip"].is_null());
}

TEST(NetworkConfigCommands, LocalIpAndUnreachableHub) {
  TestApp app;
  std::string ip = app.ok("get_local_ip", {{"sessionToken", app.admin_token()}});
  EXPECT_FALSE(ip.empty());
  // Three dots, as in an IPv4 address; the value itself depends on the machine.
  EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3) << ip;

  // Nothing listens on port 1 of the loopback.
  std::string err = app.err("test_connection", {{"sessionToken", app.admin_token()},
                                                {"hubIp", "127.0.0.1"},
                                                {"hubPort", 1},
                                                {"authToken", "KR-AAAA-BBBB"}});
  // rfind from position 0 gives 0 just when the text starts with the prefix; the cause after it
  // may vary.
  EXPECT_EQ(err.rfind("Connection test failed: ", 0), 0u) << err;
}

TEST(InstallerStore, UploadNeedsAdminAndSignatureAndReplaces) {
  TestApp app;
  test::MinisignKeys keys(app.dir.path / "keys");
  auto installer = app.dir.path / "setup.bin";
  std::ofstream(installer) << "first";
  std::string admin = app.admin_token();
  std::string staff = app.session_for(app.add_user("desk", "staff"));
  // The error text, or "" when the upload succeeded.
  auto upload = [&](const std::string& token, const std::string& platform) {
    auto a = app.call("upload_spoke_update",
                      {{"sessionToken", token}, {"platform", platform}, {"filePath", installer.string()}});
    return a.ok ? std::string() : a.body;
  };

  // The file is still unsigned here, so this text shows that the role is checked before the
  // signature.
  EXPECT_EQ(upload(staff, "windows"), "Permission denied: User role 'staff' is not authorized for this action");
  EXPECT_NE(upload(admin, "windows").find("signature"), std::string::npos);

  // The signature covers the file's bytes, so signing has to follow the writing, and is done again
  // after "second" is written below.
  ASSERT_TRUE(keys.sign(installer));
  auto store = app.rt.data_dir / "updates";
  // Just the exact word "windows" selects the exe. "Windows" and the empty string both end up as
  // the apk, so the third round replaces the second's file.
  struct Case {
    std::string platform, file;
  } cases[] = {{"windows", "kestrova-setup.exe"}, {"Windows", "app-x86_64-debug.apk"}, {"", "app-x86_64-debug.apk"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(upload(admin, c.platform).empty()) << c.platform;
    EXPECT_EQ(test::MinisignKeys::read(store / c.file), "first");
    EXPECT_TRUE(std::filesystem::exists(store / (c.file + ".minisig")));
  }
  // The unnamed stream truncates the file and closes at the end of the statement, so the new bytes
  // are on disk before sign reads them.
  std::ofstream(installer) << "second";
  ASSERT_TRUE(keys.sign(installer));
  EXPECT_TRUE(upload(admin, "windows").empty());
  EXPECT_EQ(test::MinisignKeys::read(store / "kestrova-setup.exe"), "second");
  // Replacing one platform's installer leaves the other's alone.
  EXPECT_EQ(test::MinisignKeys::read(store / "app-x86_64-debug.apk"), "first");
}

TEST(InstallerDownload, AnswersWithoutRequestOrRefuses) {
  TestApp app;
  {
    auto l = app.lock();
    l->run("UPDATE network_config SET hub_ip = NULL, hub_port = 7890 WHERE id = 1");
  }
  EXPECT_EQ(app.err("download_and_install_update", {{"platform", "android"}}), "Hub IP not configured");
  {
    auto l = app.lock();
    // An address from a range reserved for documentation: the answers below cannot depend on a hub
    // being reached.
    l->run("UPDATE network_config SET hub_ip = '192.0.2.7' WHERE id = 1");
  }
  EXPECT_EQ(app.ok("download_and_install_update", {{"platform", "android"}}),
            "http://192.0.2.7:7890/update/download/android");
  EXPECT_TRUE(app.ok("download_and_install_update", {{"platform", "linux"}}).is_null());
}

// What the page reads for each refusal of the network and installer
// commands; a text ending in ": " is a prefix followed by the cause.
TEST(NetworkCommandTexts, Refusals) {
  TestApp app;
  std::string admin = app.admin_token();
  // No signature is made for this file, so an upload of it gets as far as the signature check and
  // fails there.
  std::ofstream(app.dir.path / "unsigned.bin") << "x";
  struct Case {
    const char* hub_ip;  // the stored address; "-" for none
    std::string command;
    json args;
    std::string text;
  } cases[] = {
      {"-", "get_network_config", {{"sessionToken", "nope"}}, "Invalid or expired session"},
      {"-", "get_local_ip", {{"sessionToken", "nope"}}, "Invalid or expired session"},
      {"-", "test_connection", {{"sessionToken", ""}, {"hubIp", "127.0.0.1"}, {"hubPort", 1}, {"authToken", ""}},
       "Invalid or expired session"},
      {"-", "upload_spoke_update", {{"sessionToken", ""}, {"platform", "windows"}, {"filePath", "/nowhere"}},
       "Invalid or expired session"},
      {"-", "upload_spoke_update", {{"sessionToken", admin}, {"platform", "windows"}, {"filePath", "/nowhere/x"}},
       "Failed to copy update file: "},
      {"-", "upload_spoke_update",
       {{"sessionToken", admin}, {"platform", "android"}, {"filePath", (app.dir.path / "unsigned.bin").string()}},
       "Failed to copy update file: the signature "},
      {"-", "download_and_install_update", {{"platform", "windows"}}, "Hub IP not configured"},
      {"-", "download_and_install_update", {{"platform", "android"}}, "Hub IP not configured"},
      {"-", "download_and_install_update", {{"platform", "ios"}}, "Hub IP not configured"},
      {"", "download_and_install_update", {{"platform", "windows"}}, "Failed to download update: "},
      {"127.0.0.1", "download_and_install_update", {{"platform", "windows"}}, "Failed to download update: "},
  };
  // The address is written anew for each row, so no row depends on the one before. NULL counts as
  // not configured for any platform, even "ios", while an empty string counts as configured and
  // fails later, in the download.
  for (const auto& c : cases) {
    {
      auto l = app.lock();
      // Nothing listens on port 1 of the loopback.
      l->run("UPDATE network_config SET hub_ip = ?1, hub_port = 1 WHERE id = 1",
             {std::string(c.hub_ip) == "-" ? Value() : Value(std::string(c.hub_ip))});
    }
    std::string err = app.err(c.command, c.args);
    if (c.text.ends_with(": ") || c.text.ends_with("signature "))
      EXPECT_EQ(err.rfind(c.text, 0), 0u) << c.command << " " << c.args.dump() << ": " << err;
    else
      EXPECT_EQ(err, c.text) << c.command << " " << c.args.dump();
  }

  // The store cannot be made where a file holds its name.
  std::filesystem::remove_all(app.rt.data_dir / "updates");
  // The directory has to be removed first, or this open would fail. The source is the unsigned
  // file, yet the error names the directory: the store is made before the signature is looked at.
  std::ofstream(app.rt.data_dir / "updates") << "in the way";
  std::string err = app.err("upload_spoke_update", {{"sessionToken", admin},
                                                   {"platform", "windows"},
                                                   {"filePath", (app.dir.path / "unsigned.bin").string()}});
  EXPECT_EQ(err.rfind("Failed to create updates dir: ", 0), 0u) << err;

  // An empty address still makes an android address, with an empty host.
  {
    auto l = app.lock();
    l->run("UPDATE network_config SET hub_ip = '', hub_port = 7890 WHERE id = 1");
  }
  EXPECT_EQ(app.ok("download_and_install_update", {{"platform", "android"}}), "http://:7890/update/download/android");
  EXPECT_EQ(app.ok("get_connected_devices", json::object()).dump(), R"({"total_count":0,"device_codes":[]})");
}

// Hostile or broken hubs on a loopback port, one answer per connection:
// one whose connection breaks in the middle of the installer (it promises
// more bytes than it sends), one whose installer never ends, and one whose
// version answer never ends. None leaves a file.
TEST(InstallerDownload, BrokenOrOversizedBodyLeavesNothing) {
  // Answers the version query that precedes the installer request; without a usable answer the
  // command stops there. The length 19 is the exact size of {"version":"9.0.0"}.
  auto newer_release = [](int c) {
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nConnection: close\r\n\r\n{\"version\":\"9.0.0\"}";
    (void)!write(c, answer.data(), answer.size());
  };
  // With no Content-Length the body lasts until the connection closes, so the client cannot tell
  // the size beforehand and has to count what arrives. At 1 MiB a chunk, the 512 MiB limit is
  // passed after a little over 512 full chunks.
  auto endless = [](int c) {
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    std::string chunk(1 << 20, '\0');
    // MSG_NOSIGNAL makes a send to a client that has hung up return -1, which ends the loop; a
    // plain write would raise SIGPIPE and kill the test process.
    bool open = send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    while (open) open = send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
  };
  struct Case {
    const char* what;
    // There must be exactly as many as the command makes connections: the hub thread waits in
    // accept for each, and a surplus one would leave the join below hanging.
    std::vector<std::function<void(int)>> answers;  // each writes to one accepted connection
    std::string error;
  } cases[] = {
      {"cut short",
       {newer_release,
        [](int c) {
          std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n#!/bin/sh\necho half";
          (void)!write(c, answer.data(), answer.size());
        }},
       "Failed to write update file: "},
      {"endless", {newer_release, endless}, "Update not started: the installer is larger than 512 MiB"},
      {"endless version answer", {endless}, "Update not started: the hub did not say which release it runs"},
  };
  for (const auto& k : cases) {
    TestApp app;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one; getsockname then writes it back into this
    // struct, from where it goes into network_config.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    // Listening starts before the command runs, so a connection is queued even if the thread has
    // not reached accept yet.
    ASSERT_EQ(listen(listener, 1), 0);
    std::thread hub([listener, &k] {
      for (const auto& answer : k.answers) {
        int c = accept(listener, nullptr, nullptr);
        std::string head;
        char buf[1024];
        // The request is read up to the blank line that ends its headers. Closing a socket with
        // unread input can reset the connection and lose the answer.
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        answer(c);
        close(c);
      }
    });
    {
      auto l = app.lock();
      l->run("UPDATE network_config SET hub_ip = '127.0.0.1', hub_port = ?1 WHERE id = 1",
             {int64_t{ntohs(a.sin_port)}});
    }
    // An empty directory stands in as TMPDIR during the command, so anything the download leaves
    // behind shows up in the is_empty check.
    test::TempDir tmp;
    // Copied into a string, because setenv may invalidate the pointer getenv returned. Empty means
    // there was nothing to restore, and the variable is unset again.
    std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp.path.c_str(), 1);
    std::string err = app.err("download_and_install_update", {{"platform", "windows"}});
    saved.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", saved.c_str(), 1);
    hub.join();
    close(listener);
    EXPECT_EQ(err.rfind(k.error, 0), 0u) << k.what << ": " << err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path)) << k.what;
  }
}

// The connection test against a hub in this process: only the hub's token
// gets in, and an empty token stands for the stored one.
TEST(NetworkCommandTexts, ConnectionTestAgainstAHub) {
  TestApp hub_app, app;
  const std::string hub_token = "KR-AB12-CD34";
  // The server works on hub_app's database and devices, while the commands go to app, so the two
  // sides share no stored settings. Port 0 lets start choose a free port and return it.
  HubServer hub({hub_app.rt.state.db, hub_token, hub_app.rt.data_dir, hub_app.rt.devices, nullptr});
  int port = hub.start(0, "127.0.0.1");
  std::string staff = app.session_for(app.add_user("desk", "staff"));
  auto test = [&](const std::string& stored, const std::string& given) {
    {
      auto l = app.lock();
      l->run("UPDATE network_config SET auth_token = ?1 WHERE id = 1", {stored});
    }
    // ok is used for both outcomes: a hub that refuses the token gives the answer false, not an
    // error. A staff session is enough for this command.
    return app.ok("test_connection",
                  {{"sessionToken", staff}, {"hubIp", "127.0.0.1"}, {"hubPort", port}, {"authToken", given}});
  };
  // A given token wins over the stored one, in either direction: the first row passes with a wrong
  // token stored, the second fails with the right one stored. The last two give none, so the
  // stored token decides.
  struct Case {
    std::string stored, given;
    bool answer;
  } cases[] = {
      {"KR-0000-0000", hub_token, true},
      {hub_token, "KR-0000-0000", false},  // the hub refuses the envelope: 401
      {hub_token, "", true},
      {"KR-0000-0000", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(test(c.stored, c.given), c.answer) << c.stored << " / " << c.given;
  {
    auto l = app.lock();
    EXPECT_EQ(load_network_config(l.db()).auth_token, "KR-0000-0000");  // the test stores nothing
  }
}

}  // namespace
}  // namespace kestrova
