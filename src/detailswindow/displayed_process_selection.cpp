#include "detailswindow/displayed_process_selection.h"

#include "core/text.h"
#include "naming/apple_process_detector.h"
#include "naming/process_attribution_presentation_service.h"
#include "naming/process_display.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace voltaro {
namespace {

namespace Presentation = ProcessAttributionPresentationService;

// The operating system's rows folded into one, which goes last among the candidates.
ProcessDrain foldSystemRows(const std::vector<ProcessDrain>& systemRows,
                            DisplayedProcessSelection& selection) {
    std::set<std::string> flags;
    std::vector<ProcessDrain> members;
    double drainW = 0;
    double energyShare = 0;
    double wh = 0;
    for (const auto& row : systemRows) {
        const auto id = row.id();
        flags.insert(row.sourceFlags.begin(), row.sourceFlags.end());
        if (const auto found = selection.totalWhByID.find(id);
            found != selection.totalWhByID.end()) {
            wh += found->second;
        }
        if (const auto found = selection.subprocessesByID.find(id);
            found != selection.subprocessesByID.end()) {
            members.insert(members.end(), found->second.begin(), found->second.end());
        }
        members.push_back(row);
        selection.totalWhByID.erase(id);
        selection.subprocessesByID.erase(id);
        selection.metadataByID.erase(id);
        selection.representativeByID.erase(id);
        drainW += row.drainW;
        energyShare += row.energyShare;
    }

    const std::string name(AppleProcessDetector::systemProcessesRowName);
    ProcessDrain aggregate;
    aggregate.pid = Presentation::stableSyntheticPID(name);
    aggregate.name = name;
    aggregate.bundleID = std::string(AppleProcessDetector::systemProcessesBundleID);
    aggregate.displayName = name;
    aggregate.canonicalName = name;
    aggregate.drainW = drainW;
    aggregate.energyShare = energyShare;
    // A std::set of UTF-8 strings iterates in code-point order.
    aggregate.sourceFlags.assign(flags.begin(), flags.end());

    const auto id = aggregate.id();
    selection.totalWhByID[id] = wh;
    selection.subprocessesByID[id] = std::move(members);
    selection.metadataByID[id] = aggregate;
    return aggregate;
}

// The search as a plain substring: caseless in the names and the bundle identifier, exact in the
// decimal pid. The needle is folded once per build.
class SearchMatcher {
public:
    explicit SearchMatcher(const std::string& search)
        : search_(search), foldedSearch_(text::caseFolded(search)) {}

    bool matches(const ProcessDrain& row) const {
        if (search_.empty()) {
            return true;
        }
        return containsFolded(processDisplayName(row)) || containsFolded(row.name) ||
               std::to_string(row.pid).find(search_) != std::string::npos ||
               (row.bundleID && containsFolded(*row.bundleID));
    }

private:
    bool containsFolded(std::string_view haystack) const {
        return text::caseFolded(haystack).find(foldedSearch_) != std::string::npos;
    }

    const std::string& search_;
    std::string foldedSearch_;
};

bool passesFilters(const ProcessDrain& row, const DisplayedProcessSelectionRequest& request,
                   const SearchMatcher& search) {
    if (request.dismissedProcessRowIDs.contains(row.id())) {
        return false;
    }
    // Written so that a drain that is not a number fails.
    if (!(row.drainW >= request.minDrainW)) {
        return false;
    }
    if (!matches(request.sourceFilter, sourceKind(row))) {
        return false;
    }
    return search.matches(row);
}

// Caseless, locale-aware order of names. The collator is made for each build: it is not safe to
// share between threads, and builds run on background threads.
class NameOrder {
public:
    NameOrder() {
        // The C locale reads as en_US_POSIX, whose order puts every capital before every small
        // letter at any strength; there the language-neutral order serves.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") {
            locale = icu::Locale::getRoot();
        }
        UErrorCode status = U_ZERO_ERROR;
        collator_.reset(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) {
            collator_.reset();
        } else {
            // Secondary strength: letter case does not count, accents do.
            collator_->setStrength(icu::Collator::SECONDARY);
        }
    }

    bool less(const std::string& a, const std::string& b) const {
        if (!collator_) {
            return text::compareCaseInsensitive(a, b) < 0;
        }
        UErrorCode status = U_ZERO_ERROR;
        const auto order = collator_->compareUTF8(a, b, status);
        if (U_FAILURE(status)) {
            return text::compareCaseInsensitive(a, b) < 0;
        }
        return order == UCOL_LESS;
    }

private:
    std::unique_ptr<icu::Collator> collator_;
};

// Energy order with rows whose energy is not a number after every number, in both directions,
// so the comparison stays a strict weak order.
bool whBefore(double a, double b, bool descending) {
    if (std::isnan(a) || std::isnan(b)) {
        return !std::isnan(a) && std::isnan(b);
    }
    return descending ? a > b : a < b;
}

void sortRows(std::vector<ProcessDrain>& rows, ProcessSortOption option,
              const std::map<std::string, double>& totalWhByID) {
    const auto whOf = [&](const ProcessDrain& row) {
        const auto found = totalWhByID.find(row.id());
        return found == totalWhByID.end() ? 0.0 : found->second;
    };
    switch (option) {
    case ProcessSortOption::whHigh:
    case ProcessSortOption::whLow: {
        const bool descending = option == ProcessSortOption::whHigh;
        // Keyed once: a row id is built from its pid and name, and the sort compares often.
        std::vector<std::pair<double, ProcessDrain>> keyed;
        keyed.reserve(rows.size());
        for (auto& row : rows) {
            keyed.emplace_back(whOf(row), std::move(row));
        }
        std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
            return whBefore(a.first, b.first, descending);
        });
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i] = std::move(keyed[i].second);
        }
        return;
    }
    case ProcessSortOption::wHigh:
        // The filters have dropped every drain that is not a number.
        std::stable_sort(
            rows.begin(), rows.end(),
            [](const ProcessDrain& a, const ProcessDrain& b) { return a.drainW > b.drainW; });
        return;
    case ProcessSortOption::wLow:
        std::stable_sort(
            rows.begin(), rows.end(),
            [](const ProcessDrain& a, const ProcessDrain& b) { return a.drainW < b.drainW; });
        return;
    case ProcessSortOption::name: {
        const NameOrder order;
        std::stable_sort(rows.begin(), rows.end(),
                         [&](const ProcessDrain& a, const ProcessDrain& b) {
                             return order.less(a.name, b.name);
                         });
        return;
    }
    }
}

} // namespace

DisplayedProcessSelection
buildDisplayedProcessSelection(const DisplayedProcessSelectionRequest& request) {
    const auto namingWindow = request.presentationSnapshots.empty()
                                  ? std::span<const DrainSnapshot>(&request.snapshot, 1)
                                  : std::span<const DrainSnapshot>(request.presentationSnapshots);
    const auto context = Presentation::makeLatestOnlyPresentationContext(namingWindow);
    auto grouping =
        Presentation::groupVisibleProcesses(request.snapshot, context, request.groupedWhByName);

    DisplayedProcessSelection selection;
    std::vector<ProcessDrain> systemRows;
    std::vector<ProcessDrain> candidates;
    candidates.reserve(grouping.processes.size() + 1);
    for (auto& row : grouping.processes) {
        const auto id = row.id();
        const auto wh = grouping.processWhByID.find(id);
        selection.totalWhByID[id] = wh == grouping.processWhByID.end() ? 0.0 : wh->second;
        selection.metadataByID[id] = row;
        if (auto source = grouping.representativeByID.find(id);
            source != grouping.representativeByID.end()) {
            selection.representativeByID[id] = std::move(source->second);
        }
        if (auto members = grouping.subprocessesByID.find(id);
            members != grouping.subprocessesByID.end() && !members->second.empty()) {
            selection.subprocessesByID[id] = std::move(members->second);
        }
        (isAppleSystemProcess(row) ? systemRows : candidates).push_back(std::move(row));
    }
    if (!systemRows.empty()) {
        candidates.push_back(foldSystemRows(systemRows, selection));
    }

    const SearchMatcher search(request.processSearch);
    for (auto& row : candidates) {
        if (passesFilters(row, request, search)) {
            selection.items.push_back(std::move(row));
        }
    }
    sortRows(selection.items, request.sortOption, selection.totalWhByID);
    return selection;
}

StringMap<double> historicalWhByCanonicalName(const DetailsPipelineOutput* output) {
    StringMap<double> whByName;
    if (output == nullptr) {
        return whByName;
    }
    for (const auto& group : output->processGroups) {
        whByName[group.canonicalName] += group.totalEnergyWh;
    }
    return whByName;
}

std::vector<ProcessDrain>
terminationSubprocesses(const DisplayedProcessSelection& selection, const ProcessDrain& row,
                        const std::vector<ProcessDrain>& shownSubprocesses) {
    auto targets = shownSubprocesses;
    const auto source = selection.representativeByID.find(row.id());
    if (source == selection.representativeByID.end() || source->second.pid == row.pid) {
        return targets;
    }
    const auto sourceID = source->second.id();
    const bool listed =
        std::any_of(targets.begin(), targets.end(),
                    [&](const ProcessDrain& member) { return member.id() == sourceID; });
    if (!listed) {
        targets.push_back(source->second);
    }
    return targets;
}

double processPanelMaxW(const std::vector<ProcessDrain>& rows) {
    double sum = 0;
    for (const auto& row : rows) {
        sum += row.drainW;
    }
    return sum;
}

bool hasActiveProcessFilters(double minDrainW, ProcessSourceFilter sourceFilter,
                             const std::string& processSearch) {
    return minDrainW > 0.0001 || sourceFilter != ProcessSourceFilter::all || !processSearch.empty();
}

} // namespace voltaro
