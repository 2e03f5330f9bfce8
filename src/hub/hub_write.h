// The frame of a hub write route: the writer's lock, one transaction and,
// where the route names roles, the role check of the body's user_id as the
// transaction's first step (refused: 403). Nothing is kept unless the route
// reaches commit(): a refusal or failure on the way leaves the hub's tables
// as they were, audit row included.
#pragma once

#include <string>

#include "clinic/clinic_write.h"
#include "core/shared_db.h"
#include "hub/hub_state.h"

namespace kestrova {

class HubWrite {
 public:
  // A route without a role list: any user_id signs the audit row as sent.
  HubWrite(const HubServerState& state, std::string user);
  HubWrite(const HubServerState& state, std::string user, Roles roles);
  HubWrite(const HubWrite&) = delete;
  HubWrite& operator=(const HubWrite&) = delete;

  Db& db() { return lock_.db(); }
  const std::string& user() const { return user_; }
  // The hub holds the reference copy: an unknown id is refused here.
  ClinicWrite clinic() { return {lock_.db(), user_, false}; }
  void commit() { txn_.commit(); }

 private:
  std::string user_;
  SharedDb::Lock lock_;
  Txn txn_;
};

}  // namespace kestrova
