/*
 * Builds a failure's message by appending the system's text for errno.
 */
#include "dxconv/error.h"

#include <cstring>

namespace dxconv {

std::string ErrnoText(const std::string &reason, int err) { return reason + ": " + std::strerror(err); }

}  // namespace dxconv
