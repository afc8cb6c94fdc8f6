#pragma once

#include "core/drain_snapshot.h"
#include "core/graph_types.h"
#include "core/shared_value.h"
#include "detailswindow/details_enumerations.h"
#include "naming/process_presentation_context.h"
#include "naming/row_distinction.h"
#include "platform/user_names.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The details window's process table: the live snapshot grouped into one row per process group,
// the operating system's rows folded into one, filtered and sorted. Pure functions of their
// arguments; they may run on any thread.
namespace voltaro {

// The table as applied to the window, keyed by ProcessDrain::id(). The maps hold every row that
// exists after the folding, filtered out or not; `items` only the rows that pass the filters.
struct DisplayedProcessSelection {
    std::vector<ProcessDrain> items;
    std::map<std::string, double> totalWhByID;
    // Only rows with members have an entry.
    std::map<std::string, std::vector<ProcessDrain>> subprocessesByID;
    std::map<std::string, ProcessDrain> metadataByID;
    // Grouped rows only: the member the row is drawn from. Its synthetic pid hides that process
    // and the row's members leave it out, so a Quit on the row must name it.
    std::map<std::string, ProcessDrain> representativeByID;
    // Shown rows that share a name with another shown row: what sets each apart.
    std::map<std::string, std::string> distinctionByID;

    friend bool operator==(const DisplayedProcessSelection&,
                           const DisplayedProcessSelection&) = default;
};

// Everything the builder reads, taken as values when a refresh is requested.
struct DisplayedProcessSelectionRequest {
    SharedValue<DrainSnapshot> snapshot;
    // The recent snapshots that name the processes; none or empty means the snapshot alone.
    std::shared_ptr<const std::vector<DrainSnapshot>> presentationSnapshots;
    // Energy over the period per row, by visibleRowIdentity.
    StringMap<double> groupedWhByIdentity;
    std::set<std::string> dismissedProcessRowIDs;
    // Matched as typed: not trimmed, a plain substring (never a pattern).
    std::string processSearch;
    ProcessSortOption sortOption = ProcessSortOption::wHigh;
    ProcessSourceFilter sourceFilter = ProcessSourceFilter::all;
    double minDrainW = 0;
    // Names the users that set same-name rows apart.
    UserNameLookup userName = userNameOf;
};

DisplayedProcessSelection
buildDisplayedProcessSelection(const DisplayedProcessSelectionRequest& request);

// The period's energy per row identity (the group's name with its collector key); empty without
// a read model.
StringMap<double> historicalWhByIdentity(const DetailsPipelineOutput* output);

// What a Quit on `row` hands to the view model: the members the row shows, and the process the
// row is drawn from when it is not among them.
std::vector<ProcessDrain>
terminationSubprocesses(const DisplayedProcessSelection& selection, const ProcessDrain& row,
                        const std::vector<ProcessDrain>& shownSubprocesses);

// The scale of the rows' power bars: the visible drains summed (not the largest).
double processPanelMaxW(const std::vector<ProcessDrain>& rows);

// True when any filter can hide a row; a search of spaces counts.
bool hasActiveProcessFilters(double minDrainW, ProcessSourceFilter sourceFilter,
                             const std::string& processSearch);

} // namespace voltaro
