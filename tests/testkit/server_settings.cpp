/*
 * Turns a TestCerts set into server configuration, either as key=value text lines that hold the
 * file paths or as property-tree entries under general.
 */
#include "tests/testkit/server_settings.h"

namespace testkit {

std::string server_conf_lines(const TestCerts& certs, unsigned short port)
{
    return "listener_address=127.0.0.1\nlistener_port=" + std::to_string(port) +
           "\ncert=" + certs.cert_pem + "\nca=" + certs.ca_pem + "\nprikey=" + certs.key_pem +
           "\ncertkey=" + certs.key_password + "\n";
}

void put_server_settings(boost::property_tree::ptree& settings, const TestCerts& certs)
{
    settings.put("general.listener_address", "127.0.0.1");
    // Unlike server_conf_lines, these settings carry the PEM contents read from the files, not
    // their paths.
    settings.put("general.cert", read_file(certs.cert_pem));
    settings.put("general.prikey", read_file(certs.key_pem));
    settings.put("general.certkey", certs.key_password);
    settings.put("general.ca", read_file(certs.ca_pem));
    settings.put("general.default_www_file", "index.html");
    settings.put("general.www", "none");
}

}  // namespace testkit
