// TEMPORARY: the WinHTTP client is being built; until then every request is
// refused before anything is sent.
#include "lib/http_client.h"

namespace tarvelo::http {

Response send(const Request& req) { throw NotDelivered("HTTP client not built yet on Windows: " + req.url); }

}  // namespace tarvelo::http
