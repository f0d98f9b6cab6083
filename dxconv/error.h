// A failure that ends the conversion of one document.  The message is the
// reason alone; whoever reports it puts the file's name in front.
#pragma once

#include <stdexcept>
#include <string>

namespace dxconv {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "reason: strerror(errno)"
std::string ErrnoText(const std::string &reason, int err);

}  // namespace dxconv
