#pragma once
// Body decoding for administration handlers whose body must carry one field.
#include <string_view>

#include "http/error.h"
#include "http/helpers.h"

namespace mirvak::admin {

// decodeBody, where a body of the wrong shape is refused with the message
// of the field it must carry; a text the decoding rule refuses keeps its
// own message.
inline void decodeBodyOr(Request& r, const JsonFill& fill, std::string_view message) {
  try {
    decodeBody(r, fill);
  } catch (ApiError& e) {
    if (e.message == "invalid request body") e.message = std::string(message);
    throw;
  }
}

}  // namespace mirvak::admin
