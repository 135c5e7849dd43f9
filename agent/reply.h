#pragma once
// What an agent route answers, for the session to write: a JSON body (the
// session adds the head and the compression), or a file download that the
// route has sent already, piece by piece as it read the file.

#include <cstdint>
#include <string>
#include <utility>

#include "runtime/api_answer.h"
#include "runtime/messages.h"

namespace agent {

class Reply {
public:
    static Reply json(std::string body) { return Reply(std::move(body), false, 0); }
    static Reply sent(uint64_t bytes) { return Reply("", true, bytes); }

    // The JSON bodies of the API's answers, a blank after the colon of
    // "success" and "response": a failure whose "response" is the text given
    // (a fixed text or one without quotes, never escaped here), and the
    // success whose "data" holds the members given.
    static std::string failure_body(const std::string& response) { return runtime::failure_body(response); }
    static std::string success_body(const std::string& data)
    {
        return std::string("{\"success\": true,\"response\": \"") + runtime::msg::operation_done +
               "\",\"data\":[" + data + "]}";
    }

    bool is_sent() const { return sent_; }
    const std::string& body() const { return body_; }
    uint64_t bytes_sent() const { return bytes_sent_; }

private:
    Reply(std::string body, bool sent, uint64_t bytes_sent)
        : body_(std::move(body)), sent_(sent), bytes_sent_(bytes_sent)
    {
    }

    std::string body_;
    bool sent_;
    uint64_t bytes_sent_;
};

}  // namespace agent
