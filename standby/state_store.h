#pragma once
// The stand-in's small memory between calls: one JSON file per QCF under
// FOLDER/qcf, support packages under FOLDER/support. Calls that change a
// QCF hold an exclusive lock on FOLDER/.lock while they read and write it,
// and every file is replaced whole (written aside, then renamed), so
// concurrent calls never see half a file.
//
// Hosts of a pair know each QCF that joins them, as the product keeps it on
// both: with a shared folder the QCF files live in SHARED/qcf (lock
// SHARED/.lock), and a host sees only the QCFs that name it as source or
// destination; what is the host's own (support packages, daemon locks)
// stays in FOLDER.

#include <string>
#include <vector>

#include "standby/json_value.h"

namespace standby {

class StateStore {
public:
    // Exclusive lock over the folder's content; released on destruction.
    class Lock {
    public:
        explicit Lock(const std::string& path);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        int fd_ = -1;
    };

    // Creates the folders and their subfolders when missing. shared = "":
    // the QCFs are this host's alone.
    explicit StateStore(const std::string& folder, const std::string& shared = "", const std::string& host = "");

    // ZOVCTL_STATE_DIR, or "state" beside the executable.
    static std::string default_folder();
    // ZOVCTL_SHARED_DIR, or "" (nothing shared).
    static std::string shared_folder();
    // QCF names become file names: letters, digits, '_', '-' and '.',
    // not starting with '.', at most 64 characters.
    static bool valid_name(const std::string& name);

    const std::string& folder() const { return folder_; }
    std::string support_folder() const { return folder_ + "/support"; }

    Lock lock() const;

    // Every QCF this host knows, ordered by name.
    std::vector<JsonValue> list_qcfs() const;
    // Whether the name is taken (on a shared folder: by any host's QCF).
    bool exists(const std::string& name) const;
    // Throws ToolError(kFailed) when this host does not know the QCF.
    JsonValue load_qcf(const std::string& name) const;
    // Stores the QCF under its member "qcf".
    void save_qcf(const JsonValue& qcf) const;
    // False when this host knew no such QCF.
    bool remove_qcf(const std::string& name) const;

    // Writes content to path through a temporary file and a rename.
    static void write_atomically(const std::string& path, const std::string& content);

private:
    std::string qcf_path(const std::string& name) const;
    // Whether this host knows the QCF (always, when nothing is shared).
    bool known_here(const JsonValue& qcf) const;
    JsonValue read_qcf(const std::string& name) const;

    std::string folder_;
    std::string qcf_root_;   // folder_, or the shared folder
    std::string host_;       // this host's name, when QCFs are shared
};

}  // namespace standby
