#pragma once
// The stand-in's small memory between calls: one JSON file per QCF under
// FOLDER/qcf, support packages under FOLDER/support. Calls that change a
// QCF hold an exclusive lock on FOLDER/.lock while they read and write it,
// and every file is replaced whole (written aside, then renamed), so
// concurrent calls never see half a file.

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

    // Creates the folder and its subfolders when missing.
    explicit StateStore(const std::string& folder);

    // ZOVCTL_STATE_DIR, or "state" beside the executable.
    static std::string default_folder();
    // QCF names become file names: letters, digits, '_', '-' and '.',
    // not starting with '.', at most 64 characters.
    static bool valid_name(const std::string& name);

    const std::string& folder() const { return folder_; }
    std::string support_folder() const { return folder_ + "/support"; }

    Lock lock() const;

    // Every stored QCF, ordered by name.
    std::vector<JsonValue> list_qcfs() const;
    bool exists(const std::string& name) const;
    // Throws ToolError(kFailed) when the QCF is unknown.
    JsonValue load_qcf(const std::string& name) const;
    // Stores the QCF under its member "qcf".
    void save_qcf(const JsonValue& qcf) const;
    // False when there was nothing to remove.
    bool remove_qcf(const std::string& name) const;

    // Writes content to path through a temporary file and a rename.
    static void write_atomically(const std::string& path, const std::string& content);

private:
    std::string qcf_path(const std::string& name) const;

    std::string folder_;
};

}  // namespace standby
