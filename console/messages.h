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
// A body that found no room among the bodies in flight.
inline constexpr char console_busy[] = "the console is busy: try again";

// Calls passed on to an agent.
inline constexpr char agent_not_found[] = "cannot find agent in repo";
inline constexpr char agent_silent[] = "Agent does not respond (";   // then the error, then ")"
inline constexpr char web_clients[] = "Web Clients: ";              // trace, then the agents
inline constexpr char agents_not_found[] = "cannot find agents in repo";
inline constexpr char not_an_agent[] = "Not an agent (";             // then the error, then ")"
inline constexpr char download_cut_short[] = "download from the agent cut short: ";   // then why
// Their log: trace of the call and of the agent's answer or error, and the
// error that ended a call.
inline constexpr char agent_call_traced[] = "Web Client request: ";    // then the command
inline constexpr char agent_connecting[] = "Connecting to agent: ";    // then the host
inline constexpr char agent_unreachable_traced[] = "Agent : ";         // then the error
inline constexpr char agent_error_traced[] = "Agent Error Respond : ";  // then the error
inline constexpr char agent_reply_traced[] = "Agent Respond : ";       // then the answer
inline constexpr char agent_call_failed[] = "Web Client error: ";      // then the error

// Replies: the head of a refused method, and the traces of what the console
// writes (a head or a whole reply as it stands, "respong" included, and a
// JSON reply with its head).
inline constexpr char method_not_allowed_head[] =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: 0\r\n\r\n";
inline constexpr char raw_reply_traced[] = "API respong: ";
inline constexpr char json_reply_traced[] = "API respond: ";

// Task pushes and polls (a push that is no JSON is answered with the text;
// the rest are traces: the push, the finished ids a poll leaves out, and a
// task left out as unchanged, with its id and both times).
inline constexpr char task_push_unreadable[] = "task push is not readable JSON";
// A push whose inflated text found no room among the bodies in flight (log).
inline constexpr char push_without_room[] = "no room for the inflated task push of agent ";   // then its id
inline constexpr char tasks_received[] = "Got Tasks: ";
inline constexpr char finished_tasks_traced[] = "fdt ";
inline constexpr char unchanged_task_traced[] = "CLEAR ";

// The repository modes (standard output; the purge is the runtime's), and
// the error when the repository's answer names none.
inline constexpr char admin_reset[] = "admin account has been reset";
inline constexpr char repo_reset[] = "repository has been reset, admin account has admin password";
inline constexpr char repo_unreadable[] = "the repository cannot be read";

}  // namespace console::msg
