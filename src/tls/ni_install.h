// Hands NI the TLS layer's calls it runs sessions on handles with: NI sits
// below the layer and reaches it only through this table. Callers above NI
// (the gateway adapter, the message-server client) install it before their
// first TLS start; installing again changes nothing.
#pragma once

void VunSSLInstallNiCalls();
