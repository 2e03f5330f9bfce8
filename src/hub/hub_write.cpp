#include "hub/hub_write.h"

#include "hub/hub_permission.h"

namespace kestrova {

HubWrite::HubWrite(const HubServerState& state, std::string user)
    : user_(std::move(user)), lock_(state.db->lock()), txn_(lock_.db()) {}

HubWrite::HubWrite(const HubServerState& state, std::string user, Roles roles) : HubWrite(state, std::move(user)) {
  // Inside the transaction, so the role it admits is the one the write sees.
  require_hub_role(db(), user_, roles);
}

}  // namespace kestrova
