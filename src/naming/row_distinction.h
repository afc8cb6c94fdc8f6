#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/drain_snapshot.h"
#include "naming/process_presentation_context.h"

namespace voltaro {

// A user's login name by user id; none when the id has no entry.
using UserNameLookup = std::function<std::optional<std::string>(std::int64_t uid)>;

// How a user is named to the person reading: "user alice", or "user 1002" for an id without a
// login name (and where `userName` is empty).
std::string userLabel(std::int64_t uid, const UserNameLookup& userName);

// What sets apart rows that show the same name, keyed by row id: for each row, those of the user
// that runs it, its application, the folder of its program and its service or session that set
// it apart from every other row of that name ("user bob · /opt/bin"); its process id where none
// does. Rows whose name no other row shows get no entry.
// `representativeByID` gives the process a grouped row is drawn from (its own pid is synthetic);
// `userName` may be empty, which shows user ids. A row whose key names no user (a lone process)
// is never told apart by its user: its user is not known.
StringMap<std::string> rowDistinctions(std::span<const ProcessDrain> rows,
                                       const StringMap<ProcessDrain>& representativeByID,
                                       const UserNameLookup& userName);
// The same over rows held elsewhere.
StringMap<std::string> rowDistinctions(std::span<const ProcessDrain* const> rows,
                                       const StringMap<ProcessDrain>& representativeByID,
                                       const UserNameLookup& userName);

} // namespace voltaro
