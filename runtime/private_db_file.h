#pragma once
// Database files hold secrets (passphrases, who ran what), so a program
// creates a missing one private to its account before SQLite opens it.

#include <string>

// Creates the file at path with mode exactly 0600 when it does not exist;
// returns path, for use in a member initialiser. Names SQLite does not take
// as a plain file ("", ":memory:", "file:" URIs) are left alone, an existing
// file keeps its mode, and errors are left to SQLite's own open, which
// reports them with its text.
const std::string& prepare_private_db_file(const std::string& path);
