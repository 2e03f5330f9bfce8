// Refusals shared by the clinic's write commands and the hub's routes.
#pragma once

#include <string>

#include "core/errors.h"

namespace kestrova {

// An update or delete whose id matched no row is refused with the
// resource's text ("Owner not found"), nothing written and no audit row.
// Not on a spoke: its copy may not have pulled the record yet, so there the
// change stays queued for the hub, which holds the reference copy and
// refuses an id it does not know itself.
inline void require_found(bool found, bool spoke, const char* text) {
  if (!found && !spoke) throw Refusal(RefusalKind::NotFound, text);
}

}  // namespace kestrova
