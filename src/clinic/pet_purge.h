// Removing everything that hangs on one pet, so the pet row itself can be
// deleted under the enforced foreign keys.
#pragma once

#include <string>
#include <vector>

#include "core/db.h"

namespace kestrova {

// Runs inside the caller's transaction and opens none of its own; writes no
// audit row and leaves the pet row and any attachment files alone. Answers
// the ids of the deleted medical records, whose attachment folders the
// caller removes once its transaction has committed. Throws DbError with
// the database's own message at the first failing statement.
std::vector<std::string> purge_pet_records(Db& db, const std::string& pet_id);

}  // namespace kestrova
