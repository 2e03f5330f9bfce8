// The frame of a hub write route: the writer's lock, one transaction and,
// where the route names roles, the role check of the body's user_id as the
// transaction's first step (refused: 403). Nothing is kept unless the route
// reaches commit(), the rule of the page's WriteFrame too: a refusal or
// failure on the way leaves the hub's tables as they were, audit row
// included.
//
// The transaction also carries the link's marks: the envelope's nonce and,
// when the request names its change, the answer given, so a change sent
// again answers what it answered the first time without being applied
// twice. The role is checked first; a change id recorded for another
// method, path or user is refused (409). An envelope admitted before (a
// copy) gets its change's recorded answer, refusals included, or 401 when
// none is recorded; a change refused before is judged afresh in a new
// envelope.
#pragma once

#include <string>
#include <string_view>

#include "clinic/clinic_write.h"
#include "core/shared_db.h"
#include "hub/hub_state.h"
#include "hub/router.h"

namespace kestrova {

// For a route with heavy work before its HubWrite (the upload): when the
// request repeats a write handled before (its envelope spent, or its change
// recorded as applied), answers it now as HubWrite would, before that work.
void answer_if_repeat(HubRequest& request, const std::string& user);

class HubWrite {
 public:
  // A route without a role list: any user_id signs the audit row as sent.
  HubWrite(HubRequest& request, std::string user);
  HubWrite(HubRequest& request, std::string user, Roles roles);
  ~HubWrite();
  HubWrite(const HubWrite&) = delete;
  HubWrite& operator=(const HubWrite&) = delete;

  Db& db() { return lock_.db(); }
  const std::string& user() const { return user_; }
  // The hub holds the reference copy: an unknown id is refused here.
  ClinicWrite clinic() { return {lock_.db(), user_, false}; }
  // Commits the write with its answer (200 and `answer_body`).
  void commit(std::string_view answer_body = {});

 private:
  // The lock, the transaction and the nonce; the public constructors
  // delegate to it, so a refusal after it still runs the destructor.
  struct Opened {};
  HubWrite(HubRequest& request, std::string user, Opened);
  // Nothing applied again for a change answered before: refuses with the
  // earlier answer (or 409 when it was given another route or user); a
  // copy of an envelope whose change has no answer on record with 401.
  void answer_repeat();

  std::string user_;
  HubRequest& request_;
  SharedDb::Lock lock_;
  Txn txn_;
  bool committed_ = false;
};

}  // namespace kestrova
