#pragma once

#include "core/graph_types.h"
#include "detailswindow/details_enumerations.h"
#include "sampling/render_states.h"
#include "ui/details/details_process_panel.h"

#include <string>
#include <vector>

// A generated week of a laptop's life for the details window: a working-day rhythm of power,
// battery cycles between charges, six applications with their own habits, and a live state of
// 40 processes. Deterministic, so pictures and figures repeat.
namespace voltaro::uitest {

// The end of the generated week.
Date historyEnd();

// The read model of `period` over the week, built as the pipeline would: every series sampled
// at twice the period's point budget (so the window's thinning has work), the application
// series on shared timestamps, one process group per application.
DetailsPipelineOutput weekReadModel(TimePeriod period);
// The read model of `period` over the last 13 minutes of the week only, as a new user's first
// minutes give it: the snapshots go through the rolling aggregation, the stored window (thinned as
// the database reads it), the view model's merge and the real details pipeline.
DetailsPipelineOutput youngHistoryReadModel(TimePeriod period);
// The read model of a machine without history: every list empty.
DetailsPipelineOutput emptyReadModel();

// The live state at the end of the week; without a battery when `withBattery` is false.
DetailsLiveRenderState liveState(bool withBattery, std::size_t processCount = 40);
// The process card's list for that live state: rows by power, energies from the read model,
// the operating system's processes folded into one row.
DetailsProcessList processList(const DetailsLiveRenderState& live,
                               const DetailsPipelineOutput* output);

// The applications' executable paths, for a fake icon platform.
std::vector<std::string> applicationPaths();

} // namespace voltaro::uitest
