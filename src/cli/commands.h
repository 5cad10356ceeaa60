#pragma once
// One function per command; each returns the exit status or throws CliError.
#include <string>
#include <vector>

#include "cli/api.h"
#include "cli/args.h"
#include "cli/credentials.h"

namespace mirvak::cli {

using Argv = std::vector<std::string>;

// Defined as int cmdLogin(const Argv& argv) and so on.
using Command = int(const Argv& argv);
Command cmdLogin, cmdLogout, cmdIncidents, cmdShow, cmdAck, cmdUnack, cmdResolve, cmdSnooze, cmdNote, cmdOncall,
    cmdShifts, cmdWatch;

// The stored credentials and an Api signed with them; refuses (kSignedOut)
// when there are none.
struct SignedIn {
  Credentials creds;
  Api api;
};
SignedIn signedIn();

// The id of the caller's team of that name (exact, else ignoring case);
// refuses (kRefused) when there is none.
int64_t teamNamed(Api& api, const std::string& name);

// Open incidents (snoozed ones too) of the caller's teams, or of the given
// statuses ("" meaning open), newest first; teamID 0 for every team.
json::array fetchIncidents(Api& api, const std::vector<std::string>& statuses, int64_t teamID);

// Acknowledge and resolve, shared by the commands and watch: the incident
// as the server returns it.
json::object acknowledge(Api& api, int64_t id);
json::object resolve(Api& api, int64_t id, const std::string& note);

}  // namespace mirvak::cli
