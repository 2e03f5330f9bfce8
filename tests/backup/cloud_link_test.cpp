#include "backup/cloud_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "backup/cloud_fixture.h"
#include "core/errors.h"
#include "core/machine_guid.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::StandInCloud;
using test::TempDir;

// Each replaced character gives one underscore and runs are not collapsed: the space, ampersand
// and space in "A & B" become three. The four-byte paw emoji is one character and gives one, while
// each invalid byte counts by itself.
TEST(CloudLink, SanitisesEveryCharacterThatIsNoLetterOrDigit) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Sample Vet Clinic!", "Sample_Vet_Clinic_"},
      {"Clínica Veterinária", "Clínica_Veterinária"},
      {"A & B Clinic", "A___B_Clinic"},
      {"---", "___"},
      {"", ""},
      {"1A2B-3C4D", "1A2B_3C4D"},
      {"Тигр 猫 ١٢ Ⅻ ½", "Тигр_猫_١٢_Ⅻ_½"},
      {"../x/y\\z", "___x_y_z"},
      {"🐾Paw", "_Paw"},
      {"bad\xff\xfe", "bad__"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_path_component(c.in), c.out) << c.in;
}

TEST(CloudLink, NamesObjectsByClinicDeviceAndTime) {
  EXPECT_EQ(cloud_object_name("Sample Vet Clinic", "1A2B_3C4D", 1718000000),
            "backups/Sample_Vet_Clinic_1A2B_3C4D/kestrova_backup_1718000000.db.enc");
  // An empty clinic name still leaves its separator, so the folder starts with an underscore.
  EXPECT_EQ(cloud_object_name("", "1A2B_3C4D", 5), "backups/_1A2B_3C4D/kestrova_backup_5.db.enc");
  EXPECT_EQ(cloud_prefix("A & B Clinic"), "backups/A___B_Clinic_");
  EXPECT_EQ(cloud_prefix(""), "backups/_");
  std::string device = derive_machine_id(read_machine_guid());
  // The device part may differ from the machine id at index 4 alone, as when 1A2B-3C4D becomes
  // 1A2B_3C4D.
  device[4] = '_';
  EXPECT_EQ(cloud_device_part(), device);
}

// A NULL name falls back like a missing row, but an empty text is a value and comes back
// unchanged, as do outer spaces.
TEST(CloudLink, ClinicNameFallsBackWhenItCannotBeRead) {
  TempDir dir;
  Db db = Db::open(dir.path / "t.db");
  EXPECT_EQ(default_clinic_name(db), "UnknownClinic");  // no table
  db.exec("CREATE TABLE settings (id INTEGER PRIMARY KEY, clinic_name TEXT)");
  EXPECT_EQ(default_clinic_name(db), "UnknownClinic");  // no row
  db.exec("INSERT INTO settings (clinic_name) VALUES (NULL)");
  EXPECT_EQ(default_clinic_name(db), "UnknownClinic");
  db.exec("UPDATE settings SET clinic_name = ''");
  EXPECT_EQ(default_clinic_name(db), "");
  db.exec("UPDATE settings SET clinic_name = ' Paws & Co '");
  EXPECT_EQ(default_clinic_name(db), " Paws & Co ");
}

class PresignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port stays 0 if the child never printed its port line; the fatal assertion then skips
    // the test body.
    ASSERT_NE(cloud.port(), 0) << "stand-in cloud did not start";
    cloud.point_here();
    // An empty config folder keeps the settings file of whoever runs the tests out of the result.
    setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("PORTAL_URL");
    unsetenv("BACKUP_API_SECRET");
  }

  // The address, or the failure's text.
  std::string ask(const std::string& path = "/api/backup/upload") {
    HttpClient client(cloud_http_limits());
    try {
      // Address and error text share one return value, so a test needs a single comparison for
      // either outcome.
      return request_presigned_url(client, path, "fileName", "backups/x_1/kestrova_backup_1.db.enc");
    } catch (const CmdError& e) {
      return e.what();
    }
  }

  // GoogleTest builds a new fixture for each test, so every request log starts empty and exact
  // counts hold.
  StandInCloud cloud;
  TempDir config;
};

TEST_F(PresignTest, SendsTheBearerCredentialAndReadsTheAddress) {
  std::string url = ask();
  // A match at position 0 is a prefix test, which leaves the signature's value open. The object
  // name's slashes arrive as %2F.
  EXPECT_EQ(url.rfind(cloud.base() + "/objects/backups%2Fx_1%2Fkestrova_backup_1.db.enc?sig=", 0), 0u) << url;
  auto log = cloud.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/api/backup/upload");
  EXPECT_EQ(log[0]["authorization"], std::string("Bearer ") + test::kCloudSecret);
  EXPECT_EQ(log[0]["content-type"], "application/json");
  EXPECT_EQ(log[0]["body"], nlohmann::json({{"fileName", "backups/x_1/kestrova_backup_1.db.enc"}}));

  // A base address ending in a slash is used as it stands.
  setenv("PORTAL_URL", (cloud.base() + "/").c_str(), 1);
  ask();
  EXPECT_EQ(cloud.requests().back()["path"], "//api/backup/upload");
}

// The body decides, not the status: a 403 carrying an address succeeds, and an error field wins
// over an address beside it. A null or absent url is "missing", while a url of another type makes
// the whole answer invalid.
TEST_F(PresignTest, ReadsTheServiceAnswersWhateverTheirStatus) {
  const std::string kInvalid = "Invalid response from API";
  struct {
    int status;
    const char* body;
    std::string answer;
  } cases[] = {
      {200, R"({"error":"quota exceeded","url":"http://127.0.0.1:1/x"})", "API error: quota exceeded"},
      {200, "{}", "Missing URL in response"},
      {200, R"({"url":null,"other":1})", "Missing URL in response"},
      {500, "<html>oops</html>", kInvalid},
      {200, R"({"url":"http://a"} trailing)", kInvalid},
      {200, R"(["http://a"])", kInvalid},
      {200, R"({"url":42})", kInvalid},
      {200, "", kInvalid},
      {403, R"({"url":"http://127.0.0.1:9/obj"})", "http://127.0.0.1:9/obj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    cloud.faults({{"presign_status", c.status}, {"presign_body", c.body}});
    EXPECT_EQ(ask(), c.answer);
  }
  // Without the reset the canned body would still answer, and the wrong secret would not be what
  // is tested.
  cloud.faults({{"reset", true}});
  setenv("BACKUP_API_SECRET", "wrong", 1);
  EXPECT_EQ(ask(), "API error: Unauthorized");
}

TEST_F(PresignTest, TransportFailuresKeepTheWordsThePageLooksFor) {
  cloud.faults({{"drop", true}});
  std::string dropped = ask();
  EXPECT_EQ(dropped.rfind("Failed to connect to the cloud server. Please check your internet connection. (Details: "
                          "error sending request for url (" + cloud.base() + "/api/backup/upload): ", 0),
            0u)
      << dropped;
  // An empty address counts as set, so the request is tried with the bare path and fails in
  // transport. An empty secret, by contrast, counts as not configured.
  setenv("PORTAL_URL", "", 1);
  std::string empty = ask();
  EXPECT_NE(empty.find("(Details: error sending request for url (/api/backup/upload): "), std::string::npos) << empty;
}

TEST_F(PresignTest, WithoutASettingNothingIsSent) {
  unsetenv("BACKUP_API_SECRET");
  std::string text = ask();
  EXPECT_NE(text.find("Cloud backup is not configured"), std::string::npos) << text;
  EXPECT_NE(text.find("BACKUP_API_SECRET"), std::string::npos) << text;
  setenv("BACKUP_API_SECRET", "", 1);
  EXPECT_NE(ask().find("Cloud backup is not configured"), std::string::npos);
  // A line break would end the Authorization header early and start another, so such a secret is
  // refused like an absent one.
  setenv("BACKUP_API_SECRET", "line\r\nX-Injected: 1", 1);
  EXPECT_NE(ask().find("Cloud backup is not configured"), std::string::npos);
  unsetenv("BACKUP_API_SECRET");
  unsetenv("PORTAL_URL");
  EXPECT_NE(ask().find("PORTAL_URL"), std::string::npos);
  // An empty log shows that each refusal above came before any request.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(PresignTest, TakesSettingsFromThePrivateConfigFile) {
  unsetenv("BACKUP_API_SECRET");
  unsetenv("PORTAL_URL");
  fs::path file = cloud_config_file();
  EXPECT_EQ(file, config.path / "kestrova" / "cloud_backup.conf");
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // mode changes. Spaces around the equals sign are optional.
  std::ofstream(file) << "# cloud backup service\nPORTAL_URL = " << cloud.base()
                      << "\nBACKUP_API_SECRET=" << test::kCloudSecret << "\n";
  ::chmod(file.c_str(), 0644);
  std::string refused = ask();
  EXPECT_NE(refused.find("readable by you alone"), std::string::npos) << refused;
  EXPECT_TRUE(cloud.requests().empty());
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(ask().rfind(cloud.base() + "/objects/", 0), 0u);
  // The environment wins over the file.
  setenv("BACKUP_API_SECRET", "from-env", 1);
  // Only the secret is in the environment here; the address still comes from the file, so each
  // setting is looked up separately.
  ask();
  EXPECT_EQ(cloud.requests().back()["authorization"], "Bearer from-env");
}

}  // namespace
}  // namespace kestrova
