#pragma once
// The built-in archives of a program, by their numeric resource id.
//
// 103, the web archive, is linked into the executable at build time
// (zov_embed_web_archive in cmake/zov.cmake). 102, the certificate archive,
// holds a private key and so is never linked into a program: it is the file
// "conf/certs.archive" supplied with the installation, read from the current
// folder (each program makes its own folder current) on first use and kept in
// memory for the life of the process.

#include <cstdint>

namespace runtime {

struct ResourceBlob {
    const char* data;   // null when the program has no such resource
    uint64_t size;
};

constexpr int certificate_archive_id = 102;
constexpr int web_archive_id = 103;

// Where the certificate archive is read from, relative to the current folder.
constexpr const char* certificate_archive_path = "conf/certs.archive";

// The resource's bytes, valid for the life of the process; {nullptr, 0} when
// the program has none (any unknown id, no linked web archive, no file).
ResourceBlob find_resource(int id);

}  // namespace runtime
