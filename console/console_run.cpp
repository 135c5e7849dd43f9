/*
 * Makes the identity of the console's run once per process, on the first call, and builds the
 * reply header line from that value.
 */
#include "console/console_run.h"

#include "runtime/random_hex.h"

namespace console {

const std::string& ConsoleRun::id()
{
    static const std::string value = runtime::RandomHex::make(16, "no random bytes for the console's run");
    return value;
}

const std::string& ConsoleRun::header_line()
{
    static const std::string line = std::string(header) + ": " + id() + "\r\n";
    return line;
}

}  // namespace console
