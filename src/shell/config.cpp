#include "shell/config.h"

namespace kestrova {

AppShellConfig build_app_context() {
  AppShellConfig c;
  // Our command channel is the page's own origin (the app scheme in the
  // window, http://127.0.0.1:<port> headless), so connect-src is 'self'.
  c.csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "font-src 'self' data:; connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'self'";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.updater.endpoints = {"https://releases.kestrova.org/api/updates/latest"};
  // The release key (minisign): updates and the installers a hub hands to
  // its spokes must be signed by its secret half, which is kept offline by
  // whoever builds releases, never in this repository.
  c.updater.pubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDg5MkZBMTZBN0RCM0JBQQpSV1NxTzl1bkZ2cVMyRW11OFNhOUI2RDFHbHprdlZxOHZaOFUwdDh4dTR4QzJyb3l1SnNZbVRkMAo=";
  return c;
}

}  // namespace kestrova
