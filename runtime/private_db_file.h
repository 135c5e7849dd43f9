#pragma once
// Database files hold secrets (passphrases, who ran what), so a program
// creates a missing one private to its account before SQLite opens it.

#include <string>

#include <SQLiteCpp/Database.h>

namespace runtime {

// Creates the file at path with mode exactly 0600 when it does not exist;
// returns path, for use in a member initialiser. Names SQLite does not take
// as a plain file ("", ":memory:", "file:" URIs) are left alone, an existing
// file keeps its mode, and errors are left to SQLite's own open, which
// reports them with its text.
const std::string& prepare_private_db_file(const std::string& path);

// How long a statement waits for another process's lock on the same file
// (the one-shot modes of a program run beside its daemon).
constexpr int private_db_busy_timeout_ms = 5000;

// The database at path for reading and writing, the file prepared as above
// first, with that wait for locks. SQLite::Exception when it cannot be
// opened; the schema is not touched.
SQLite::Database open_private_db(const std::string& path);

}  // namespace runtime
