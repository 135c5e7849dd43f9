#pragma once
// One request as a console route handler sees it: the request and its
// caller, the console's services and settings, and what a handler may ask of
// the connection the request came on.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "console/api_caller.h"
#include "console/services.h"
#include "https/body_budget.h"

namespace runtime { class Config; }
namespace https { class HttpMessage; }

namespace console {

struct Exchange {
    const https::HttpMessage& request;
    ApiCaller& caller;
    const Services& services;
    runtime::Config& config;

    // True when the password is right (check says so), checked in its turn
    // under the program's throttle of guesses; a wrong one comes back after
    // the throttle's pause.
    std::function<bool(const std::function<bool()>& check)> judge_secret;
    // Marks the connection as one whose caller has shown who they are.
    std::function<void()> signed_in;
    // Writes a reply passed on in pieces; the first piece is its head and
    // gets the console's reply headers. Throws when the write fails.
    std::function<uint64_t(std::string_view bytes)> write_piece;
    // Room for what the handler keeps in memory besides the request's body
    // (a push's inflated text), held in the program's body budget as the
    // body is counted: widens grant to bytes in all; false when no room
    // came in time.
    std::function<bool(https::BodyBudget::Grant& grant, uint64_t bytes)> hold_room;
};

}  // namespace console
