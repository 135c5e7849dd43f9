#pragma once
// The handlers of the console's routes, one per route, each returning the
// reply for the session to write. The session's route table says which path
// reaches which handler and which of them need a signed-in caller.

#include <string>

#include "console/exchange.h"
#include "console/reply.h"

namespace console {

class ApiHandlers {
public:
    explicit ApiHandlers(Exchange& exchange) : ex_(exchange) {}

    // "/api/login": the password checked through the throttle; the cookie
    // goes out also on a refusal. Throws when the throttle drops the
    // connection.
    Reply login();
    Reply logout();
    // "list-agents", "list-users", "list-qcfs", "list-agents-by-role".
    Reply list(const std::string& action);
    Reply agent();
    // A new password also ends the user's other sessions.
    Reply user();
    Reply active_user();
    Reply version();
    Reply qcf();
    // An agent's push of its tasks ("/api/tasks"), taken only with an
    // agent's token.
    Reply store_tasks();
    Reply task_updates();
    Reply launch_updates();
    // "/api/run/" + command: passed on to the agent. A download goes out in
    // pieces as it comes; throws when it breaks off, so that the browser
    // cannot take the part it got for the whole file.
    Reply agent_command();

private:
    Exchange& ex_;
};

}  // namespace console
