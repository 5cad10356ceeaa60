#pragma once
// The middleware that wraps every request, outermost first:
// requestLogger, recoverer, securityHeaders.
#include <string>

#include "http/request.h"

namespace mirvak {

Handler requestLogger(Handler next);
Handler recoverer(Handler next);
// publicURL decides, with the request, whether answers carry HSTS.
Middleware securityHeaders(std::string publicURL);

// The secure-cookie rule: public URL on https, TLS, or X-Forwarded-Proto "https".
bool cookieSecure(const Request& r, std::string_view publicURL);

}  // namespace mirvak
