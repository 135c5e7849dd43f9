#pragma once
// The texts zovagent answers and logs, one constant per event. Code and
// tests both take them from here, so that each text is written once; the
// success and failure responses every API shares are the runtime's. A text
// that another value follows ends with its separator.

namespace agent::msg {

// Pushes of task state to the consoles (log).
inline constexpr char connection_problem[] = "connection problem!";
inline constexpr char connection_problem_with[] = "connection problem : ";   // then the error
inline constexpr char closing_task_failed[] = "error in closing task";
inline constexpr char closing_task_failed_with[] = "error in closing task : ";   // then the error
inline constexpr char line_count_failed[] = "wc problem : ";                  // then the error

}  // namespace agent::msg
