// A change payload read by the hub through its field list gives back what
// the spoke wrote from the same list, for every kind of member, present and
// absent; the written text keeps the wire's member order.
#include <gtest/gtest.h>

#include "core/payloads.h"
#include "hub/json_body.h"

using namespace kestrova;

namespace {

template <class P>
std::pair<std::string, std::string> written_and_reread(const P& p) {
  std::string text = to_json_text(p);
  HttpRequest r{"POST", "/", {{"content-type", "application/json"}}, text, ""};
  return {text, to_json_text(read_payload<P>(r))};
}

TEST(PayloadBody, ReadsBackWhatWasWritten) {
  const std::pair<std::string, std::string> cases[] = {
      written_and_reread(CreateMedicalRecordPayload{"M1", "P1", std::nullopt, 5, "U1", {{"I1", 2}, {"I2", 1}}}),
      written_and_reread(CreateInvoicePayload{std::nullopt, "P1", {{"Exam", 12.0}, {"Shot", 7.25}}, "U1"}),
      written_and_reread(CreatePrescriptionPayload{"R1", "P1", "M1", "Amox", "5mg", "daily", "7 days", "with food", "U1",
                                                   "I1", 3}),
      written_and_reread(CreatePrescriptionPayload{std::nullopt, "P1", std::nullopt, "Amox", "5mg", "daily", "7 days",
                                                   std::nullopt, "U1", std::nullopt, std::nullopt}),
      written_and_reread(CreateAppointmentPayload{"A1", "P1", "Check", -3, 9, "é \"quoted\"", "U1"}),
      written_and_reread(PasswordChangePayload{"new", "old", "U1"}),
  };
  for (const auto& [written, reread] : cases) EXPECT_EQ(reread, written);
  EXPECT_EQ(cases[0].first,
            R"({"id":"M1","pet_id":"P1","notes":null,"date_added":5,"user_id":"U1",)"
            R"("administered_items":[["I1",2],["I2",1]]})");
  EXPECT_EQ(cases[1].first, R"({"id":null,"pet_id":"P1","items":[["Exam",12.0],["Shot",7.25]],"user_id":"U1"})");
}

}  // namespace
