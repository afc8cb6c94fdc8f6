#pragma once

#include "core/drain_snapshot.h"
#include "detailswindow/details_enumerations.h"
#include "ui/rows/process_row.h"

#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class QComboBox;
class QLineEdit;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace voltaro {

class ProcessIconResolver;
class TextLine;
class TrackerPanel;

// What the process card shows: the visible list (the frozen copy while a row is hovered) with
// its per-row maps, as the displayed-process selection made them.
struct DetailsProcessList {
    std::vector<ProcessDrain> rows;
    std::map<std::string, double> totalWhByID;
    std::map<std::string, std::vector<ProcessDrain>> subprocessesByID;
    std::map<std::string, ProcessDrain> metadataByID;
    // Rows that share a name: what sets each apart.
    std::map<std::string, std::string> distinctionByID;
    // The sum of the visible drains: the scale of the power bars.
    double processPanelMaxW = 0;
    bool hasActiveProcessFilters = false;
    std::optional<std::string> hoveredProcessRowID;
    std::set<std::string> terminatingProcessRowIDs;
    // What the machine measures; without the energy counters no row's power is measured.
    MachineDescription machine{};
    // The period's energies are counted; until then the rows show none.
    bool energyCounted = true;

    friend bool operator==(const DetailsProcessList&, const DetailsProcessList&) = default;
};

// What the card reports back.
struct DetailsProcessPanelCallbacks {
    // The search text as typed, at each keystroke.
    std::function<void(const std::string&)> onSearchChanged;
    std::function<void(ProcessSortOption)> onSortChanged;
    // The pointer entered or left the row of this id.
    std::function<void(const std::string&)> onHoverBegan;
    std::function<void(const std::string&)> onHoverEnded;
    // A row's terminate button: the row's process and the subprocesses it shows.
    std::function<void(const ProcessDrain&, const std::vector<ProcessDrain>&)> onTerminate;
};

namespace ProcessPanel {

// "CURRENT PROCESSES (N)".
std::string title(std::size_t count);
// "No matches found." while a filter is active, else "No active processes.".
std::string emptyMessage(bool hasActiveFilters);
// The energy scale of the rows: the visible energies summed (missing or negative adding 0),
// at least 0.001.
double maxWh(const DetailsProcessList& list);
// The model of the visible row at `index`, on the energy scale `maxWh` gives for the list.
ProcessRowModel rowModel(const DetailsProcessList& list, std::size_t index, double energyScale);
// One row model per visible row, in list order.
std::vector<ProcessRowModel> rowModels(const DetailsProcessList& list);
// The list box's height for a content height: at least 300, at most 500.
int listHeight(int contentHeight);

} // namespace ProcessPanel

// The process card: a search field and a sort menu over the list of process rows (or an empty
// state). Rows are built as they come into view, and a refresh reuses the rows it already built,
// so an open member list and the row under the pointer survive it; a refresh with the list shown
// touches nothing.
class DetailsProcessPanel final : public QWidget {
    Q_OBJECT

public:
    // Rows are built this many at a time, as the list scrolls towards its end: the 500-point box
    // shows about seven.
    static constexpr std::size_t rowChunk = 12;

    explicit DetailsProcessPanel(QWidget* parent = nullptr,
                                 ProcessIconResolver* resolver = nullptr);

    void setCallbacks(DetailsProcessPanelCallbacks callbacks);
    void setList(DetailsProcessList list);
    // The controls' values, set without calling back.
    void setSearchText(const QString& text);
    void setSortOption(ProcessSortOption option);

    QString titleText() const;
    bool showsEmptyState() const;
    QString emptyStateText() const;
    // The ids of the rows built so far, in order.
    std::vector<std::string> builtRowIDs() const;
    ProcessRow* rowWidget(const std::string& id) const;
    QLineEdit* searchField() const { return search_; }
    QComboBox* sortMenu() const { return sort_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // What the sort menu calls an option: the power options by processor use where no process's
    // power is measured.
    static QString sortOptionTitle(ProcessSortOption option, bool powerMeasured);

private:
    void relabelSortOptions(bool powerMeasured);
    void syncRows();
    ProcessRowCallbacks rowCallbacks(const std::string& id);
    void extendIfNearEnd();

    // The list shown; only the built rows have models, made as they are built.
    DetailsProcessList list_;
    double energyScale_ = 0.001;
    bool listShown_ = false;
    DetailsProcessPanelCallbacks callbacks_;
    ProcessIconResolver* resolver_;
    TrackerPanel* card_;
    TextLine* title_ = nullptr;
    QLineEdit* search_;
    QComboBox* sort_;
    QStackedWidget* stack_;
    QWidget* empty_;
    TextLine* emptyText_;
    QScrollArea* scroll_;
    QWidget* listHost_;
    QVBoxLayout* listLayout_;
    std::size_t builtCount_ = 0;
    std::vector<ProcessRow*> rows_;
    std::unordered_map<std::string, ProcessRow*> rowByID_;
};

} // namespace voltaro
