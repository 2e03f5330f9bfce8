// Network status badge and offline lock. The hub link's status check and its
// event handling (hub-connected, hub-disconnected, sync-complete) are filled
// in with the network status work; mountApp already calls these entries.

export function startNetworkStatusCheck() {}

export function installNetworkListeners() {}
