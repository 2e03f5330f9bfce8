// The application core's entries of the dispatcher table.
#pragma once

#include "core/command.h"

namespace kestrova {

CommandList auth_commands();   // login_user, verify_session_allowed, logout_user, change_password
CommandList user_commands();   // admin_create_user ... admin_delete_user
CommandList audit_commands();  // get_audit_logs, get_audit_logs_count, delete_old_audit_logs

}  // namespace kestrova
