// The one parser of the periods and limits set in the environment: each
// setting's range, the texts of a value outside it, and the start it stops.
#include "core/env_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <thread>

#include "app/setup.h"
#include "backup/cloud_backup.h"
#include "shell/credential_store.h"
#include "support/test_support.h"

namespace kestrova::test {
namespace {

// The top of the backup and monitor periods is ten years in the setting's own unit: 10 * 365 *
// 86400 = 315360000 seconds, or a thousand times that in milliseconds. Only plain decimal digits
// pass, so 007 is 7 while a sign, a space or a unit is refused, and a number too long for 64 bits
// is refused rather than wrapped.
TEST(EnvSettings, OneRangePerSetting) {
  struct Case {
    const EnvSetting& setting;
    const char* text;               // nullptr: unset
    std::optional<int64_t> value;   // none: refused
  } cases[] = {
      {kCloudBackupS, nullptr, 21600},
      {kCloudBackupS, "3", 3},
      {kCloudBackupS, "007", 7},
      {kCloudBackupS, "315360000", 315360000},  // 10 years
      {kCloudBackupS, "315360001", std::nullopt},
      {kCloudBackupS, "10000000000", std::nullopt},
      {kCloudBackupS, "9223372036854775807", std::nullopt},
      {kCloudBackupS, "99999999999999999999999", std::nullopt},
      {kCloudBackupS, "0", std::nullopt},
      {kCloudBackupS, "-5", std::nullopt},
      {kCloudBackupS, "+5", std::nullopt},
      {kCloudBackupS, "1.5", std::nullopt},
      {kCloudBackupS, "12s", std::nullopt},
      {kCloudBackupS, " 7", std::nullopt},
      {kCloudBackupS, "", std::nullopt},
      {kLocalBackupS, nullptr, 43200},
      {kLocalBackupS, "315360000", 315360000},
      {kLocalBackupS, "315360001", std::nullopt},
      {kHubMonitorMs, nullptr, 10000},
      {kHubMonitorMs, "315360000000", 315360000000},
      {kHubMonitorMs, "315360000001", std::nullopt},
      {kHttpHeaderMs, "1000000000", 1000000000},
      {kHttpBodyMs, "1000000001", std::nullopt},
      {kHttpIdleMs, nullptr, 30000},
      {kHttpMaxConnections, "1000000", 1000000},
      {kHttpMaxConnections, "1000001", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting.name) + "=" + (c.text ? c.text : "(unset)"));
    // A null text has to remove the variable, so that the expected default does not depend on the
    // environment the tests were started in.
    if (c.text) setenv(c.setting.name, c.text, 1);
    else unsetenv(c.setting.name);
    if (c.value) {
      EXPECT_EQ(env_setting(c.setting), *c.value);
      EXPECT_NO_THROW(check_env_settings());
    } else {
      EXPECT_THROW(env_setting(c.setting), SettingError);
      EXPECT_THROW(check_env_settings(), SettingError);
    }
    // check_env_settings takes no argument, so a refused value left here would also make it throw
    // in later cases about other settings.
    unsetenv(c.setting.name);
  }
}

TEST(EnvSettings, AValueOutOfRangeStopsTheStartNamingTheSettingAndItsRange) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* text;
    std::string refusal;
  } cases[] = {
      {"KESTROVA_CLOUD_BACKUP_S", "10000000000",
       "KESTROVA_CLOUD_BACKUP_S must be a whole number of seconds from 1 to 315360000 (10 years), not "
       "\"10000000000\""},
      {"KESTROVA_HUB_MONITOR_MS", "often",
       "KESTROVA_HUB_MONITOR_MS must be a whole number of milliseconds from 1 to 315360000000 (10 years), not "
       "\"often\""},
      {"KESTROVA_HTTP_MAX_CONNECTIONS", "0",
       "KESTROVA_HTTP_MAX_CONNECTIONS must be a whole number of connections from 1 to 1000000, not \"0\""},
  };
  for (const auto& c : cases) {
    setenv(c.name, c.text, 1);
    // Only a CmdError counts as the refusal; an exception of another type leaves the test body and
    // fails the test.
    try {
      // Names a directory that does not exist yet, so its absence afterwards shows that the
      // refusal came before set-up created it.
      setup_app(dir.path / "data");
      ADD_FAILURE() << c.name << ": set-up started";
    } catch (const CmdError& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
    EXPECT_FALSE(fs::exists(dir.path / "data")) << "nothing touched";
    unsetenv(c.name);
  }
}

// The longest period is a wait like any other, never a loop that runs at
// once (a sum that overflowed the clock would be one).
TEST(EnvSettings, TheLongestBackupPeriodWaits) {
  TestApp app;
  // Capturing starts after the app is built, so what its start may print is not counted.
  testing::internal::CaptureStderr();
  {
    // The inner block destroys the loop before the captured text is read, so output from its end
    // counts as well.
    CloudBackupLoop loop({app.rt.state.db, app.rt.data_dir, system_recovery_key_store()},
                         std::chrono::seconds(kTenYearsInSeconds));
    // Gives a loop that does not wait the time to run and write to stderr, which is the sign the
    // test looks for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kestrova::test
