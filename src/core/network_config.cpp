/*
 * Reads the single settings row in one guarded step, so any failure inside, the port's range check
 * included, gets the same message prefix.
 */
#include "core/network_config.h"

#include <limits>

#include "core/errors.h"

namespace kestrova {

NetworkConfig load_network_config(Db& db) {
  return or_fail("Failed to load network config", [&] {
    Stmt st(db, "SELECT mode, hub_ip, hub_port, auth_token FROM network_config WHERE id = 1");
    st.first_row();
    NetworkConfig c;
    c.mode = st.text(0);
    c.hub_ip = st.opt_text(1);
    int64_t port = st.int64(2);
    // Outside 32 bits the port is refused; inside, it wraps: 73426 becomes 7890 and -1 becomes
    // 65535.
    if (port < std::numeric_limits<int32_t>::min() || port > std::numeric_limits<int32_t>::max())
      throw DbError("Integer " + std::to_string(port) + " out of range at index 2");
    // Kept as its low 16 bits, as earlier versions stored and read it.
    c.hub_port = static_cast<uint16_t>(static_cast<uint32_t>(port) & 0xffff);
    c.auth_token = st.text(3);
    return c;
  });
}

}  // namespace kestrova
