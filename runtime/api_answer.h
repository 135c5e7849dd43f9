#pragma once
// The JSON body of a refusal, as the console and the agent both answer it:
// "response" holds the text given (a fixed text or one without quotes,
// never escaped here) and "data" is empty.

#include <string>

namespace runtime {

inline std::string failure_body(const std::string& response)
{
    return "{\"success\": false,\"response\": \"" + response + "\",\"data\":[]}";
}

}  // namespace runtime
