#pragma once
// The texts the console answers and logs, one constant per event. Code and
// tests both take them from here, so that each text is written once; the
// success and failure responses every API shares are the runtime's. A text
// that another value follows ends with its separator.

namespace console::msg {

// Accounts: what the rules refuse and what the store cannot do.
inline constexpr char short_password[] = "The password must have at least 8 characters";
inline constexpr char bad_email[] = "The e-mail address must look like name@example.com";
inline constexpr char login_taken[] = "A user with this login exists already: choose another login";
inline constexpr char host_taken[] = "A host with this address and port exists already: edit that host instead";
inline constexpr char user_not_found[] = "user not found";
inline constexpr char agent_in_qcf[] =
    "operation has not been executed successfully, agent is used in one of QCFs";

// Refusals by role.
inline constexpr char admin_only[] = "allowed only admin role";
inline constexpr char admin_or_user_only[] = "allowed only admin and user role";
inline constexpr char agent_denied[] = "Access is denied for this agent, contact with admin user";
inline constexpr char agent_only[] = "allowed only agent role";
inline constexpr char own_tasks_only[] = "allowed only for the agent's own tasks";

// Calls passed on to an agent.
inline constexpr char agent_not_found[] = "cannot find agent in repo";
inline constexpr char agent_silent[] = "Agent does not respond (";   // then the error, then ")"
inline constexpr char web_clients[] = "Web Clients: ";              // trace, then the agents

}  // namespace console::msg
