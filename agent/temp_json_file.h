#pragma once
// The temporary JSON file of a command: the request's "json" text written
// to a new file "<16 hexadecimal digits>.json" under general.tmpdir, private
// to this account, whose path goes onto the command line. The Task removes it
// once the child has ended; until a Task takes it over (release), this object
// removes it when it goes out of scope. Files of this form left behind by an
// agent that was killed are removed at the next start (remove_left_over).

#include <string>

namespace agent {

class TempJsonFile {
public:
    // Writes text to a new file under tmpdir (created, private, when
    // missing). Throws std::runtime_error with the reason when no file could
    // be written; nothing is left behind then.
    TempJsonFile(const std::string& tmpdir, const std::string& text);
    ~TempJsonFile();
    TempJsonFile(const TempJsonFile&) = delete;
    TempJsonFile& operator=(const TempJsonFile&) = delete;

    // Absolute path of the file.
    const std::string& path() const { return path_; }
    // Hands the file over: this object no longer removes it.
    std::string release();

    // True for a file name that this class makes.
    static bool is_temp_name(const std::string& name);
    // Removes every regular file of tmpdir whose name this class makes;
    // returns how many went. Missing tmpdir: 0.
    static int remove_left_over(const std::string& tmpdir);

private:
    std::string path_;
};

}  // namespace agent
