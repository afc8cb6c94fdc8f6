#include "ui/details/details_process_panel.h"

#include "naming/apple_process_detector.h"
#include "ui/charts/details_painting.h"
#include "ui/components/app_typeface.h"
#include "ui/components/palette.h"
#include "ui/components/symbol_view.h"
#include "ui/components/text_line.h"
#include "ui/components/tracker_panel.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace voltaro {
namespace {

constexpr int kMinimumListHeight = 300;
constexpr int kMaximumListHeight = 500;

// The search field's rounded box.
class SearchBox final : public QWidget {
public:
    explicit SearchBox(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Palette::surfaceElevated());
        painter.setPen(QPen(Palette::border(), 0.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 10, 10);
    }
};

// A scroll area as tall as its content, held to 300…500.
class ListScrollArea final : public QScrollArea {
public:
    explicit ListScrollArea(QWidget* parent) : QScrollArea(parent) {}

    QSize sizeHint() const override {
        const int content = widget() != nullptr ? widget()->sizeHint().height() : 0;
        return QSize(QScrollArea::sizeHint().width(), ProcessPanel::listHeight(content));
    }
    QSize minimumSizeHint() const override { return QSize(0, kMinimumListHeight); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget() && event->type() == QEvent::LayoutRequest) {
            updateGeometry();
        }
        return QScrollArea::eventFilter(watched, event);
    }
};

// Sets the title of a card made with one (the header's text is its first line).
void setTrackerPanelTitle(TrackerPanel* card, TextLine*& cached, const QString& title) {
    if (cached == nullptr) {
        if (auto* header = card->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            cached = header->findChild<TextLine*>();
        }
    }
    if (cached != nullptr) {
        cached->setText(title);
    }
}

} // namespace

namespace ProcessPanel {

std::string title(std::size_t count) {
    return fmt::format("CURRENT PROCESSES ({})", count);
}

std::string emptyMessage(bool hasActiveFilters) {
    return hasActiveFilters ? "No matches found." : "No active processes.";
}

double maxWh(const DetailsProcessList& list) {
    double sum = 0;
    for (const auto& row : list.rows) {
        const auto found = list.totalWhByID.find(row.id());
        if (found != list.totalWhByID.end() && found->second > 0) {
            sum += found->second;
        }
    }
    return sum > 0.001 ? sum : 0.001;
}

ProcessRowModel rowModel(const DetailsProcessList& list, std::size_t index, double energyScale) {
    const ProcessDrain& row = list.rows[index];
    const std::string id = row.id();
    ProcessRowModel model;
    if (const auto metadata = list.metadataByID.find(id); metadata != list.metadataByID.end()) {
        model.metadataProcess = metadata->second;
    } else {
        model.metadataProcess = row;
    }
    if (const auto distinction = list.distinctionByID.find(id);
        distinction != list.distinctionByID.end()) {
        model.distinction = distinction->second;
    }
    const auto wh = list.totalWhByID.find(id);
    model.totalWh = wh != list.totalWhByID.end() ? wh->second : 0.0;
    model.maxWh = energyScale;
    model.maxW = list.processPanelMaxW > 0.001 ? list.processPanelMaxW : 0.001;
    if (const auto members = list.subprocessesByID.find(id);
        members != list.subprocessesByID.end()) {
        model.subprocesses = members->second;
    }
    model.showsSubprocessDisclosure = true;
    model.showKillButton =
        row.bundleID != std::optional<std::string>(AppleProcessDetector::systemProcessesBundleID);
    model.isTerminating = list.terminatingProcessRowIDs.contains(id);
    model.isHovered = list.hoveredProcessRowID == id;
    model.machine = list.machine;
    model.energyCounted = list.energyCounted;
    model.process = row;
    return model;
}

std::vector<ProcessRowModel> rowModels(const DetailsProcessList& list) {
    const double energyScale = maxWh(list);
    std::vector<ProcessRowModel> models;
    models.reserve(list.rows.size());
    for (std::size_t i = 0; i < list.rows.size(); ++i) {
        models.push_back(rowModel(list, i, energyScale));
    }
    return models;
}

int listHeight(int contentHeight) {
    return std::clamp(contentHeight, kMinimumListHeight, kMaximumListHeight);
}

} // namespace ProcessPanel

DetailsProcessPanel::DetailsProcessPanel(QWidget* parent, ProcessIconResolver* resolver)
    : QWidget(parent), resolver_(resolver) {
    auto* content = new QWidget();
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* controls = new QHBoxLayout();
    controls->setSpacing(12);
    auto* searchBox = new SearchBox(content);
    auto* searchRow = new QHBoxLayout(searchBox);
    searchRow->setContentsMargins(10, 8, 10, 8);
    searchRow->setSpacing(8);
    searchRow->addWidget(
        new SymbolView(QStringLiteral("magnifyingglass"), 13, Palette::textTertiary(), searchBox));
    search_ = new QLineEdit(searchBox);
    search_->setFrame(false);
    search_->setPlaceholderText(QStringLiteral("Search processes..."));
    search_->setFont(systemFont(13, QFont::Medium, FontDesign::display));
    search_->setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette searchPalette = search_->palette();
    searchPalette.setColor(QPalette::Base, Qt::transparent);
    searchPalette.setColor(QPalette::Text, Palette::textPrimary());
    searchPalette.setColor(QPalette::PlaceholderText, Palette::textTertiary());
    search_->setPalette(searchPalette);
    searchRow->addWidget(search_, 1);
    controls->addWidget(searchBox, 1);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (callbacks_.onSearchChanged) {
            callbacks_.onSearchChanged(text.toStdString());
        }
    });

    sort_ = new QComboBox(content);
    sort_->setFixedWidth(160);
    sort_->setFont(systemFont(12, QFont::Medium, FontDesign::display));
    for (const auto option : allProcessSortOptions()) {
        sort_->addItem(sortOptionTitle(option, true));
    }
    setSortOption(ProcessSortOption::wHigh);
    connect(sort_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(allProcessSortOptions().size()) &&
            callbacks_.onSortChanged) {
            callbacks_.onSortChanged(allProcessSortOptions()[static_cast<std::size_t>(index)]);
        }
    });
    controls->addWidget(sort_, 0, Qt::AlignVCenter);
    column->addLayout(controls);

    empty_ = new QWidget(content);
    empty_->setFixedHeight(kMinimumListHeight);
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->setSpacing(8);
    emptyColumn->addStretch(1);
    emptyColumn->addWidget(
        new SymbolView(QStringLiteral("tray.fill"), 24, Palette::textTertiary(), empty_), 0,
        Qt::AlignHCenter);
    emptyText_ = new TextLine(QString(), systemFont(13, QFont::Bold, FontDesign::display),
                              Palette::textTertiary(), Qt::ElideRight, empty_);
    emptyText_->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyText_);
    emptyColumn->addStretch(1);
    column->addWidget(empty_);

    auto* scroll = new ListScrollArea(content);
    scroll_ = scroll;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
    styleSlimScrollBar(scroll_->verticalScrollBar());
    scroll_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    listHost_ = new QWidget();
    listHost_->setAutoFillBackground(false);
    // Its height follows the rows it holds; a row that comes, goes or grows repaints what moved,
    // not every row in view.
    listHost_->setAttribute(Qt::WA_StaticContents);
    listLayout_ = new QVBoxLayout(listHost_);
    // Grown to its rows before they are laid out: else a row that grew is first squeezed into
    // the old height, and every row in view is laid out and drawn twice.
    listLayout_->setSizeConstraint(QLayout::SetMinimumSize);
    listLayout_->setContentsMargins(0, 0, 4, 0);
    listLayout_->setSpacing(8);
    listLayout_->addStretch(1);
    scroll_->setWidget(listHost_);
    listHost_->setAutoFillBackground(false);
    listHost_->installEventFilter(scroll);
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { extendIfNearEnd(); });
    column->addWidget(scroll_);

    card_ = new TrackerPanel(QString::fromStdString(ProcessPanel::title(0)),
                             QStringLiteral("list.bullet.rectangle.fill"), DetailsColors::blue(),
                             content, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(card_);
    setList({});
}

void DetailsProcessPanel::setCallbacks(DetailsProcessPanelCallbacks callbacks) {
    callbacks_ = std::move(callbacks);
}

void DetailsProcessPanel::setSearchText(const QString& text) {
    if (search_->text() != text) {
        const QSignalBlocker blocker(search_);
        search_->setText(text);
    }
}

void DetailsProcessPanel::setSortOption(ProcessSortOption option) {
    const auto& options = allProcessSortOptions();
    const auto index = std::find(options.begin(), options.end(), option) - options.begin();
    if (sort_->currentIndex() != index) {
        const QSignalBlocker blocker(sort_);
        sort_->setCurrentIndex(static_cast<int>(index));
    }
}

void DetailsProcessPanel::setList(DetailsProcessList list) {
    // Most refreshes of a still machine show the list they showed: the built rows already show
    // it, so neither they nor the layout are touched.
    if (listShown_ && list == list_) {
        return;
    }
    listShown_ = true;
    list_ = std::move(list);
    energyScale_ = ProcessPanel::maxWh(list_);
    relabelSortOptions(list_.machine.processPowerMeasured());
    setTrackerPanelTitle(card_, title_,
                         QString::fromStdString(ProcessPanel::title(list_.rows.size())));
    const bool empty = list_.rows.empty();
    emptyText_->setText(
        QString::fromStdString(ProcessPanel::emptyMessage(list_.hasActiveProcessFilters)));
    empty_->setVisible(empty);
    scroll_->setVisible(!empty);
    syncRows();
}

QString DetailsProcessPanel::sortOptionTitle(ProcessSortOption option, bool powerMeasured) {
    // Where no process's power is measured the power options rank by processor use, and say so.
    if (!powerMeasured && option == ProcessSortOption::wHigh) {
        return QStringLiteral("CPU High \u2192 Low");
    }
    if (!powerMeasured && option == ProcessSortOption::wLow) {
        return QStringLiteral("CPU Low \u2192 High");
    }
    const auto raw = rawValue(option);
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

void DetailsProcessPanel::relabelSortOptions(bool powerMeasured) {
    const auto& options = allProcessSortOptions();
    for (std::size_t i = 0; i < options.size(); ++i) {
        const QString title = sortOptionTitle(options[i], powerMeasured);
        if (sort_->itemText(static_cast<int>(i)) != title) {
            sort_->setItemText(static_cast<int>(i), title);
        }
    }
}

ProcessRowCallbacks DetailsProcessPanel::rowCallbacks(const std::string& id) {
    ProcessRowCallbacks callbacks;
    callbacks.onHoverChanged = [this, id](bool inside) {
        const auto& callback = inside ? callbacks_.onHoverBegan : callbacks_.onHoverEnded;
        if (callback) {
            callback(id);
        }
    };
    callbacks.onTerminate = [this, id] {
        const auto found = rowByID_.find(id);
        if (found == rowByID_.end() || !callbacks_.onTerminate) {
            return;
        }
        // Handed over on the next turn of the event loop, with what the row shows now.
        const ProcessDrain process = found->second->model().process;
        const std::vector<ProcessDrain> members = found->second->model().subprocesses;
        QMetaObject::invokeMethod(
            this, [this, process, members] { callbacks_.onTerminate(process, members); },
            Qt::QueuedConnection);
    };
    return callbacks;
}

void DetailsProcessPanel::syncRows() {
    builtCount_ = std::min(list_.rows.size(), std::max(builtCount_, rowChunk));
    std::vector<ProcessRowModel> models;
    models.reserve(builtCount_);
    for (std::size_t i = 0; i < builtCount_; ++i) {
        models.push_back(ProcessPanel::rowModel(list_, i, energyScale_));
    }
    std::unordered_map<std::string, ProcessRow*> previous;
    previous.swap(rowByID_);
    std::vector<ProcessRow*> ordered(builtCount_, nullptr);
    // Processes that had no row at the last refresh: list position and id.
    std::vector<std::pair<std::size_t, std::string>> unmatched;
    for (std::size_t i = 0; i < builtCount_; ++i) {
        std::string id = models[i].process.id();
        if (const auto found = previous.find(id); found != previous.end()) {
            ordered[i] = found->second;
            previous.erase(found);
            // The row keeps the model: its member list is not copied again.
            ordered[i]->setModel(std::move(models[i]));
            rowByID_.insert_or_assign(std::move(id), ordered[i]);
        } else {
            unmatched.emplace_back(i, std::move(id));
        }
    }
    // A row whose process left the list shows a process that joined it: short-lived processes
    // come and go at every refresh, and a row made anew costs a tree of widgets and its first
    // show. Only a row in no state of its own is taken (closed, still, not under the pointer,
    // not holding the keyboard focus): a key pressed on it must never reach another process.
    std::vector<ProcessRow*> spare;
    std::vector<ProcessRow*> dropped;
    // The window's, whether or not it is active: the focus comes back with it.
    const QWidget* focus = window()->focusWidget();
    for (auto& [id, row] : previous) {
        if (!row->isExpanded() && !row->isAnimating() && !row->model().isHovered &&
            !row->model().isTerminating && !row->underMouse() &&
            !(focus != nullptr && (focus == row || row->isAncestorOf(focus)))) {
            spare.push_back(row);
        } else {
            dropped.push_back(row);
        }
    }
    // In list order, so a taken row mostly stays where it was.
    std::sort(spare.begin(), spare.end(), [this](ProcessRow* a, ProcessRow* b) {
        return listLayout_->indexOf(a) > listLayout_->indexOf(b);
    });
    for (auto& [i, id] : unmatched) {
        if (!spare.empty()) {
            ordered[i] = spare.back();
            spare.pop_back();
            ordered[i]->setCallbacks(rowCallbacks(id));
            ordered[i]->setModel(std::move(models[i]));
        } else {
            ordered[i] =
                new ProcessRow(std::move(models[i]), rowCallbacks(id), listHost_, resolver_);
        }
        rowByID_.insert_or_assign(std::move(id), ordered[i]);
    }
    dropped.insert(dropped.end(), spare.begin(), spare.end());
    for (ProcessRow* row : dropped) {
        // Hiding the row that holds the focus would hand it on to the next row's ×; the list
        // keeps it instead, and the next Tab starts from there.
        if (focus != nullptr && (focus == row || row->isAncestorOf(focus))) {
            scroll_->setFocus(Qt::OtherFocusReason);
        }
        listLayout_->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    // Put the rows in list order ahead of the closing stretch; rows already in place stay.
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const int at = listLayout_->indexOf(ordered[i]);
        if (at != static_cast<int>(i)) {
            if (at >= 0) {
                listLayout_->removeWidget(ordered[i]);
            }
            listLayout_->insertWidget(static_cast<int>(i), ordered[i]);
        }
        ordered[i]->show();
    }
    rows_ = std::move(ordered);
    // Tab goes from the list through the rows' stops in the order shown, before the sections
    // below; rows made later would otherwise come after every chart, and moved ones where they
    // were.
    QWidget* before = scroll_;
    for (ProcessRow* row : rows_) {
        for (QWidget* stop : row->tabStops()) {
            QWidget::setTabOrder(before, stop);
            before = stop;
        }
    }
    scroll_->updateGeometry();
}

void DetailsProcessPanel::extendIfNearEnd() {
    const QScrollBar* bar = scroll_->verticalScrollBar();
    if (builtCount_ < list_.rows.size() && bar->value() >= bar->maximum() - 400) {
        builtCount_ = std::min(list_.rows.size(), builtCount_ + rowChunk);
        syncRows();
    }
}

QString DetailsProcessPanel::titleText() const {
    return QString::fromStdString(ProcessPanel::title(list_.rows.size()));
}

bool DetailsProcessPanel::showsEmptyState() const {
    return list_.rows.empty();
}

QString DetailsProcessPanel::emptyStateText() const {
    return emptyText_->text();
}

std::vector<std::string> DetailsProcessPanel::builtRowIDs() const {
    std::vector<std::string> ids;
    for (const auto* row : rows_) {
        ids.push_back(row->model().process.id());
    }
    return ids;
}

ProcessRow* DetailsProcessPanel::rowWidget(const std::string& id) const {
    const auto found = rowByID_.find(id);
    return found != rowByID_.end() ? found->second : nullptr;
}

} // namespace voltaro
