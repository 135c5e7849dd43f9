#pragma once
// The texts zovnet prints, logs and answers, one constant per event. Code and
// tests both take them from here, so that each text is written once. A text
// that another value follows ends with its separator.

namespace net::msg {

// Settings of the client modes (standard error at start-up; the passphrase
// is the runtime's).
inline constexpr char remote_address_missing[] = "remote address must be set up";
inline constexpr char remote_port_missing[] = "remote port must be set up";

}  // namespace net::msg
