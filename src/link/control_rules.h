// Rules of the remote-control requests that need neither the toolkit nor
// the network.
#pragma once

#include <string>
#include <string_view>

namespace velquora::link {

// The base of every port-8081 request: the Control URL without surrounding
// white space and without trailing "/".
std::string control_base(std::string_view control_url);

}  // namespace velquora::link
