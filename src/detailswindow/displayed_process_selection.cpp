#include "detailswindow/displayed_process_selection.h"

#include "core/text.h"
#include "naming/apple_process_detector.h"
#include "naming/process_attribution_presentation_service.h"
#include "naming/process_display.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace voltaro {
namespace {

namespace Presentation = ProcessAttributionPresentationService;

// A row of the table with its id, made once: the id is text built from the pid and name.
struct Candidate {
    std::string id;
    ProcessDrain row;
};

// The operating system's rows, gathered in grouped order and folded into one row.
class SystemRowFold {
public:
    void add(ProcessDrain row, double wh, std::vector<ProcessDrain> members) {
        flags_.insert(row.sourceFlags.begin(), row.sourceFlags.end());
        drainW_ += row.drainW;
        energyShare_ += row.energyShare;
        wh_ += wh;
        members_.insert(members_.end(), std::make_move_iterator(members.begin()),
                        std::make_move_iterator(members.end()));
        members_.push_back(std::move(row));
    }
    bool empty() const { return members_.empty(); }

    // The folded row, entered in the maps; it goes last among the candidates.
    Candidate fold(DisplayedProcessSelection& selection) {
        const std::string name(AppleProcessDetector::systemProcessesRowName);
        ProcessDrain folded;
        folded.pid = Presentation::stableSyntheticPID(name);
        folded.name = name;
        folded.bundleID = std::string(AppleProcessDetector::systemProcessesBundleID);
        folded.displayName = name;
        folded.canonicalName = name;
        folded.drainW = drainW_;
        folded.energyShare = energyShare_;
        // A std::set of UTF-8 strings iterates in code-point order.
        folded.sourceFlags.assign(flags_.begin(), flags_.end());

        auto id = folded.id();
        selection.totalWhByID.emplace(id, wh_);
        selection.subprocessesByID.emplace(id, std::move(members_));
        selection.metadataByID.emplace(id, folded);
        return Candidate{std::move(id), std::move(folded)};
    }

private:
    std::set<std::string> flags_;
    std::vector<ProcessDrain> members_;
    double drainW_ = 0;
    double energyShare_ = 0;
    double wh_ = 0;
};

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

bool passesFilters(const Candidate& candidate, const DisplayedProcessSelectionRequest& request,
                   const SearchMatcher& search) {
    const auto& row = candidate.row;
    if (request.dismissedProcessRowIDs.contains(candidate.id)) {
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

// Caseless, locale-aware sort keys of names: two keys compare as their names do. The collator is
// made for each build: it is not safe to share between threads, and builds run on background
// threads.
class NameKeys {
public:
    NameKeys() {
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

    std::string key(const std::string& name) const {
        if (!collator_) {
            return text::caseFolded(name);
        }
        const auto text = icu::UnicodeString::fromUTF8(name);
        std::string key(64, '\0');
        auto length = collator_->getSortKey(text, reinterpret_cast<std::uint8_t*>(key.data()),
                                            static_cast<std::int32_t>(key.size()));
        if (length > static_cast<std::int32_t>(key.size())) {
            key.resize(static_cast<std::size_t>(length));
            length = collator_->getSortKey(text, reinterpret_cast<std::uint8_t*>(key.data()),
                                           static_cast<std::int32_t>(key.size()));
        }
        key.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        return key;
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

// A row's processor use, with the rows whose use is not a number last.
double processorShareKey(const Candidate& candidate,
                         const std::map<std::string, std::vector<ProcessDrain>>& members) {
    const auto found = members.find(candidate.id);
    const double share = processorShare(
        candidate.row, found == members.end() ? std::span<const ProcessDrain>()
                                              : std::span<const ProcessDrain>(found->second));
    return std::isnan(share) ? -std::numeric_limits<double>::infinity() : share;
}

// The kept rows in the option's order, by a stable sort on the one key. Where no process's
// power is measured, the power options rank by processor use, as the popover does.
std::vector<ProcessDrain> sortedRows(std::vector<Candidate> kept, ProcessSortOption option,
                                     const DisplayedProcessSelection& selection,
                                     bool powerMeasured) {
    const auto& totalWhByID = selection.totalWhByID;
    std::vector<std::size_t> order(kept.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const auto sortBy = [&](auto before) { std::stable_sort(order.begin(), order.end(), before); };
    switch (option) {
    case ProcessSortOption::whHigh:
    case ProcessSortOption::whLow: {
        const bool descending = option == ProcessSortOption::whHigh;
        std::vector<double> wh(kept.size(), 0.0);
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (const auto found = totalWhByID.find(kept[i].id); found != totalWhByID.end()) {
                wh[i] = found->second;
            }
        }
        sortBy([&](std::size_t a, std::size_t b) { return whBefore(wh[a], wh[b], descending); });
        break;
    }
    case ProcessSortOption::wHigh:
    case ProcessSortOption::wLow: {
        const bool descending = option == ProcessSortOption::wHigh;
        std::vector<double> keys;
        keys.reserve(kept.size());
        for (const auto& candidate : kept) {
            // The filters have dropped every drain that is not a number.
            keys.push_back(powerMeasured
                               ? candidate.row.drainW
                               : processorShareKey(candidate, selection.subprocessesByID));
        }
        sortBy([&](std::size_t a, std::size_t b) {
            return descending ? keys[a] > keys[b] : keys[a] < keys[b];
        });
        break;
    }
    case ProcessSortOption::name: {
        const NameKeys names;
        std::vector<std::string> keys;
        keys.reserve(kept.size());
        for (const auto& candidate : kept) {
            // The name the row shows: `name` may be an absolute path.
            keys.push_back(names.key(processDisplayName(candidate.row)));
        }
        sortBy([&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        break;
    }
    }
    std::vector<ProcessDrain> rows;
    rows.reserve(kept.size());
    for (const auto index : order) {
        rows.push_back(std::move(kept[index].row));
    }
    return rows;
}

} // namespace

DisplayedProcessSelection
buildDisplayedProcessSelection(const DisplayedProcessSelectionRequest& request) {
    const auto* recent = request.presentationSnapshots.get();
    const auto namingWindow = recent == nullptr || recent->empty()
                                  ? std::span<const DrainSnapshot>(&request.snapshot.get(), 1)
                                  : std::span<const DrainSnapshot>(*recent);
    auto grouping = Presentation::groupVisibleProcessesOverWindow(*request.snapshot, namingWindow,
                                                                  request.groupedWhByIdentity);

    DisplayedProcessSelection selection;
    SystemRowFold systemRows;
    std::vector<Candidate> candidates;
    candidates.reserve(grouping.processes.size() + 1);
    for (auto& row : grouping.processes) {
        auto id = row.id();
        const auto wh = grouping.processWhByID.find(id);
        const double rowWh = wh == grouping.processWhByID.end() ? 0.0 : wh->second;
        std::vector<ProcessDrain> members;
        if (auto found = grouping.subprocessesByID.find(id);
            found != grouping.subprocessesByID.end()) {
            members = std::move(found->second);
        }
        if (isAppleSystemProcess(row)) {
            systemRows.add(std::move(row), rowWh, std::move(members));
            continue;
        }
        selection.totalWhByID.emplace(id, rowWh);
        selection.metadataByID.emplace(id, row);
        if (!members.empty()) {
            selection.subprocessesByID.emplace(id, std::move(members));
        }
        // Only a grouped row hides the process it is drawn from.
        if (auto source = grouping.representativeByID.find(id);
            source != grouping.representativeByID.end() && source->second.pid != row.pid) {
            selection.representativeByID.emplace(id, std::move(source->second));
        }
        candidates.push_back(Candidate{std::move(id), std::move(row)});
    }
    if (!systemRows.empty()) {
        candidates.push_back(systemRows.fold(selection));
    }

    // Each row is told apart from every row of its name, whether the filters keep it or not.
    std::vector<const ProcessDrain*> allRows;
    allRows.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        allRows.push_back(&candidate.row);
    }
    StringMap<ProcessDrain> sources(selection.representativeByID.begin(),
                                    selection.representativeByID.end());
    auto distinctions = rowDistinctions(allRows, sources, request.userName);
    allRows.clear();

    const SearchMatcher search(request.processSearch);
    std::vector<Candidate> kept;
    kept.reserve(candidates.size());
    for (auto& candidate : candidates) {
        if (passesFilters(candidate, request, search)) {
            kept.push_back(std::move(candidate));
        }
    }
    selection.items = sortedRows(std::move(kept), request.sortOption, selection,
                                 processPowerMeasured(*request.snapshot));
    for (const auto& row : selection.items) {
        if (auto found = distinctions.find(row.id()); found != distinctions.end()) {
            selection.distinctionByID.emplace(found->first, std::move(found->second));
        }
    }
    return selection;
}

StringMap<double> historicalWhByIdentity(const DetailsPipelineOutput* output) {
    StringMap<double> whByIdentity;
    if (output == nullptr) {
        return whByIdentity;
    }
    for (const auto& group : output->processGroups) {
        // The group's row carries the key it was grouped under; a group of older history has
        // none and is known by its name alone.
        ProcessDrain row = group.processes.empty() ? group.iconProcess : group.processes.front();
        row.canonicalName = group.canonicalName;
        whByIdentity[Presentation::groupedRowIdentity(row)] += group.totalEnergyWh;
    }
    return whByIdentity;
}

std::vector<ProcessDrain>
terminationSubprocesses(const DisplayedProcessSelection& selection, const ProcessDrain& row,
                        const std::vector<ProcessDrain>& shownSubprocesses) {
    auto targets = shownSubprocesses;
    const auto source = selection.representativeByID.find(row.id());
    if (source == selection.representativeByID.end() || source->second.pid == row.pid) {
        return targets;
    }
    const bool listed =
        std::any_of(targets.begin(), targets.end(),
                    [&](const ProcessDrain& member) { return member.hasSameID(source->second); });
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
