/*
 * Builds the shell form and the logged form of one command side by side. Each non-empty field is
 * appended to both, in this order: the optional words, the fixed "--mode GUI", then pid, user,
 * password, JSON path and qcf name.
 */
#include "agent/command_line.h"

#include <utility>

#include "agent/task.h"
#include "runtime/shell_quote.h"

namespace agent {

namespace {

// Splits only at the six ASCII white-space characters and drops empty words, so "a  b\t" gives
// {"a", "b"}. Quotes in the text get no special meaning.
std::vector<std::string> split_words(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!word.empty())
                words.push_back(std::exchange(word, std::string()));
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

}  // namespace

bool CommandLine::runs_service_manager(const std::string& program)
{
    // The text up to the first space, then whatever follows its last slash: "../zovsmgr/zovsmgr
    // --status zovctl" gives "zovsmgr", while "zovctl -o start" gives "zovctl".
    const std::string first = program.substr(0, program.find(' '));
    const std::size_t slash = first.rfind('/');
    return first.substr(slash == std::string::npos ? 0 : slash + 1) == "zovsmgr";
}

CommandLine CommandLine::build(const std::string& program, const Fields& fields)
{
    // Both forms start with the program exactly as given, unquoted.
    CommandLine line{program, program, {}};
    if (!fields.optional.empty()) {
        line.masked += " " + fields.optional;
        // Each word is quoted on its own, so the shell passes them as separate arguments without
        // expanding them. The masked form keeps the optional text as sent.
        for (const auto& word : split_words(fields.optional))
            line.real += " " + runtime::shell_quote(word);
    }
    line.real += " --mode GUI ";
    line.masked += " --mode GUI ";
    if (!fields.pid.empty()) {
        line.real += " -a pid=" + runtime::shell_quote(fields.pid);
        line.masked += " -a pid=" + fields.pid;
    }
    if (!fields.user.empty()) {
        line.real += " -u " + runtime::shell_quote(fields.user);
        line.masked += " -u \"" + fields.user + "\"";
    }
    if (!fields.password.empty()) {
        // For zovsmgr the password goes only into the child's environment. Either way, the masked
        // form shows the mask.
        if (runs_service_manager(program))
            line.environment.push_back(std::string(service_password_variable) + "=" + fields.password);
        else
            line.real += " -p " + runtime::shell_quote(fields.password);
        line.masked += std::string(" -p \"") + Task::password_mask + "\"";
    }
    if (!fields.json_path.empty()) {
        line.real += " -j " + runtime::shell_quote(fields.json_path);
        line.masked += " -j \"" + fields.json_path + "\"";
    }
    if (!fields.qcf_name.empty()) {
        line.real += " -d " + runtime::shell_quote(fields.qcf_name);
        line.masked += " -d " + fields.qcf_name;
    }
    return line;
}

}  // namespace agent
