#pragma once

#include "core/date.h"
#include "core/drain_snapshot.h"
#include "sampling/render_states.h"
#include "viewmodel/history_entry.h"
#include "viewmodel/runtime_estimator.h"

#include <span>
#include <string>

namespace voltaro {

// "Unknown" without both capacities (or with a design capacity below 1); else by the ratio of
// the full-charge to the design capacity: "Normal" from 80 %, "Service Recommended" from 60 %,
// else "Service Battery".
std::string conditionLabel(const BatteryRuntimeInfo& info);

// The battery figures of a sample. On external power the minutes are the system's figure; on
// battery the modelled estimate (which reads `history` and moves the estimator's stabiliser),
// else the system's figure. The system's figure is absent below 1 minute and held to a day.
BatteryRuntimeInfo buildBatteryRuntimeInfo(const BatteryStatusSample& status,
                                           double totalDischargeW, Date now,
                                           RuntimeEstimator& estimator,
                                           std::span<const InMemoryHistoryEntry> history);

} // namespace voltaro
