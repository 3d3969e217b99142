// The host's own addresses: from the cloud's instance metadata, or from its interfaces.
#pragma once

#include <string>

#include "errors/errors.hpp"

namespace app {

// GET of the instance-metadata paths with curl, at most 3 s; an HTTP error status is a failure.
base::Result<std::string> GetPublicAWSIPAddress();
base::Result<std::string> GetPublicDomain();
base::Result<std::string> GetInstanceID();
// The metadata address, else the first IPv4 address of the configured interface.
base::Result<std::string> GetPublicIPAddress();
// First non-loopback IPv4 address of an up, non-loopback interface of that name ("*": any).
base::Result<std::string> GetPublicIfaceIPAddress(const std::string& iface);
// Hardware address of the interface holding the host's IPv4 address, "aa:bb:..".
base::Result<std::string> GetMacAddress();

}  // namespace app
