#pragma once
// What a server under test is told of its listener and TLS material: as
// configuration lines for an installed program, or as settings of a Server
// made in the test's own process.

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "tests/testkit/testkit.h"

namespace testkit {

// "[general]" lines: a listener on 127.0.0.1:port and the certificate files.
std::string server_conf_lines(const TestCerts& certs, unsigned short port);

// general.* settings: the listener address 127.0.0.1, the certificate
// material itself, "index.html" as the default file and no www folder. The
// port is the caller's.
void put_server_settings(boost::property_tree::ptree& settings, const TestCerts& certs);

}  // namespace testkit
