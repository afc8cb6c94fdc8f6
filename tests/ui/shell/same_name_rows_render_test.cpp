// Rows that share a name, as the popover and the details window show them: each with its own
// figure and what sets it apart, beside the name and in the terminate button's help.

#include "core/executors.h"
#include "detailswindow/displayed_process_selection.h"
#include "naming/process_attribution_presentation_service.h"
#include "ui/components/popover_texts.h"
#include "ui/components/text_line.h"
#include "ui/details/details_process_panel.h"
#include "ui/icons/fake_icon_platform.h"
#include "ui/icons/process_icon_provider.h"
#include "ui/icons/process_icon_resolver.h"
#include "ui/rows/process_row.h"
#include "ui/rows/process_terminate_button.h"
#include "ui/shell/menu_popover_view.h"
#include "ui/shell/popover_content.h"
#include "ui/support/ui_test_support.h"
#include "viewmodel/popover_top_processes.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace voltaro {
namespace {

namespace Presentation = ProcessAttributionPresentationService;

ProcessDrain annotated(std::int64_t pid, std::string path, std::string name, std::string key,
                       double watts) {
    ProcessDrain row;
    row.pid = pid;
    row.name = std::move(path);
    row.displayName = name;
    row.canonicalName = std::move(name);
    row.processGroupKey = std::move(key);
    row.drainW = watts;
    return row;
}

// One user's nappers of three folders (the third too idle for the popover's five, yet sharing
// the end of its folder with the first), two users' sleep, two terminals' shells and a program
// of its own.
constexpr const char* kNapperOne = "/home/alice/projects/one/bin/napper";
constexpr const char* kNapperSbin = "/home/alice/projects/two/sbin/napper";
constexpr const char* kNapperTwo = "/home/alice/projects/two/bin/napper";

std::string programKey(const char* path) {
    return std::string("program:1000:session-3:") + path;
}

DrainSnapshot machine() {
    DrainSnapshot snapshot;
    snapshot.timestamp = Date(800000000.0);
    snapshot.processes = {
        annotated(301, kNapperOne, "napper", programKey(kNapperOne), 2.4),
        annotated(302, kNapperSbin, "napper", programKey(kNapperSbin), 1.3),
        annotated(303, kNapperTwo, "napper", programKey(kNapperTwo), 0.05),
        annotated(401, "/usr/bin/sleep", "sleep", "program:1000:session-3:/usr/bin/sleep", 0.5),
        annotated(402, "/usr/bin/sleep", "sleep", "program:1001:session-8:/usr/bin/sleep", 0.9),
        annotated(501, "/usr/bin/bash", "bash", "program:1000:session-4:/usr/bin/bash", 0.2),
        annotated(502, "/usr/bin/bash", "bash", "program:1000:session-7:/usr/bin/bash", 0.1),
        annotated(601, "/usr/bin/vim", "vim", "program:1000:session-3:/usr/bin/vim", 0.3),
    };
    for (const auto& p : snapshot.processes) {
        snapshot.totalDischargeW += p.drainW;
    }
    return snapshot;
}

std::optional<std::string> users(std::int64_t uid) {
    if (uid == 1000) {
        return "alice";
    }
    if (uid == 1001) {
        return "bob";
    }
    return std::nullopt;
}

// Each row's own energy, under its identity; the same figure the row must show.
StringMap<double> energies(const DrainSnapshot& snapshot) {
    StringMap<double> wh;
    for (const auto& p : snapshot.processes) {
        wh[Presentation::visibleRowIdentity(p, {})] += p.drainW * 0.01;
    }
    return wh;
}

struct Expected {
    const char* distinction;
    const char* help;
};

// Each napper is told apart from all three, the one the popover leaves off included.
const std::map<std::string, Expected> kExpected = {
    {programKey(kNapperOne), {"…/one/bin", "Terminate napper (…/one/bin)"}},
    {programKey(kNapperSbin), {"…/sbin", "Terminate napper (…/sbin)"}},
    {programKey(kNapperTwo), {"…/two/bin", "Terminate napper (…/two/bin)"}},
    {"program:1000:session-3:/usr/bin/sleep", {"user alice", "Terminate sleep (user alice)"}},
    {"program:1001:session-8:/usr/bin/sleep", {"user bob", "Terminate sleep (user bob)"}},
    {"program:1000:session-4:/usr/bin/bash", {"session 4", "Terminate bash (session 4)"}},
    {"program:1000:session-7:/usr/bin/bash", {"session 7", "Terminate bash (session 7)"}},
    {"program:1000:session-3:/usr/bin/vim", {"", "Terminate vim"}},
};

struct SameNameIcons {
    std::shared_ptr<uitest::FakeIconPlatform> platform =
        std::make_shared<uitest::FakeIconPlatform>();
    ProcessIconProvider provider{platform, [] {
                                     ProcessIconProvider::Options options;
                                     options.pixelRatio = 2;
                                     return options;
                                 }()};
    ProcessIconResolver resolver{provider, ProcessIconResolver::Services{}};
};

// No visible text is cut off.
void expectNothingElided(const QWidget& widget) {
    for (auto* line : widget.findChildren<TextLine*>()) {
        if (line->isVisible()) {
            EXPECT_FALSE(line->isElided()) << line->text().toStdString();
        }
    }
}

TEST(SameNameRowsRender, PopoverRowsSayWhatSetsThemApart) {
    SameNameIcons icons;
    ManualExecutor main;
    const DrainSnapshot snapshot = machine();
    FrontendHourSummary hour;
    hour.processWhByRowIdentity = energies(snapshot);

    PopoverRenderState state = PopoverRenderState::makeEmpty(false);
    state.currentSystemTotalW = snapshot.totalDischargeW;
    state.componentPackageW = 4.6;
    state.componentRamW = 0.4;
    BatteryRuntimeInfo battery;
    battery.levelPercent = 64;
    battery.estimatedMinutesRemaining = 250;
    battery.estimateSource = "system";
    state.batteryRuntimeInfo = battery;
    state.topProcesses = buildPopoverTopProcesses(hour, snapshot, {}, {}, {}, nullptr, users);
    // The popover shows the five highest: two of the nappers, both sleeps and vim, whose name
    // is its own among them.
    ASSERT_EQ(state.topProcesses.size(), 5U);

    MenuPopoverView view(MenuPopoverActions{}, main, nullptr, &icons.resolver);
    view.setRenderState(state);
    view.show();
    uitest::layOut(view, MenuPopoverView::popoverWidth);
    uitest::savePng(uitest::render(view, 2, false), QStringLiteral("popover-same-name-rows"));

    const auto rows = view.topProcesses()->rows();
    ASSERT_EQ(rows.size(), 5U);
    for (auto* row : rows) {
        const ProcessDrain& process = row->item().process;
        const std::string key = process.processGroupKey.value_or("");
        SCOPED_TRACE(key);
        const Expected& expected = kExpected.at(key);
        EXPECT_EQ(row->nameText().toStdString(), *process.displayName);
        EXPECT_EQ(row->subprocessText().toStdString(), expected.distinction);
        EXPECT_NE(key, programKey(kNapperTwo));
        ASSERT_NE(row->terminateButton(), nullptr);
        EXPECT_EQ(row->terminateButton()->toolTip().toStdString(), expected.help);
        // Its own figure: the hour's energy of its own row.
        EXPECT_EQ(row->energyText().toStdString(),
                  PopoverText::formatHourlyEnergy(process.drainW * 0.01));
    }
    expectNothingElided(*view.topProcesses());
}

// A distinction too long for the popover's line keeps the start of each of its parts, which is
// what tells the rows apart (the user, the folder where two folders part ways); the group's size
// takes what room is left.
TEST(SameNameRowsRender, ALongDistinctionKeepsWhatTellsTheRowsApartInThePopover) {
    SameNameIcons icons;
    ManualExecutor main;
    PopoverRenderState state = PopoverRenderState::makeEmpty(false);
    PopoverTopProcessState item;
    item.process = annotated(301, kNapperOne, "napper", programKey(kNapperOne), 2.4);
    item.subprocesses.push_back(annotated(302, kNapperOne, "napper", programKey(kNapperOne), 0.1));
    item.distinction = "user alice · org.example.AnApplicationWithALongIdentifier · …/one/bin";
    state.topProcesses = {item};

    MenuPopoverView view(MenuPopoverActions{}, main, nullptr, &icons.resolver);
    view.setRenderState(state);
    view.show();
    uitest::layOut(view, MenuPopoverView::popoverWidth);
    uitest::savePng(uitest::render(view, 2, false), QStringLiteral("popover-long-distinction"));

    const auto rows = view.topProcesses()->rows();
    ASSERT_EQ(rows.size(), 1U);
    const TextLine* line = rows[0]->distinctionLine();
    ASSERT_TRUE(line->isElided());
    const QString shown = line->displayedText();
    // Without room for every part's head, a part shown keeps a readable start (its first eight
    // letters at least), and the last part is left out where it would not have one: a few
    // letters of each would tell nothing. The tooltip holds the whole.
    const QStringList parts = shown.split(QStringLiteral(" · "));
    ASSERT_EQ(parts.size(), 3) << shown.toStdString();
    EXPECT_TRUE(parts[0].startsWith(QStringLiteral("user ali"))) << shown.toStdString();
    EXPECT_TRUE(parts[1].startsWith(QStringLiteral("org.exam"))) << shown.toStdString();
    EXPECT_EQ(parts[2], QStringLiteral("…")) << shown.toStdString();
    EXPECT_TRUE(line->toolTip().contains(QString::fromStdString(item.distinction)));
    EXPECT_TRUE(rows[0]->subprocessText().endsWith(QStringLiteral(" · 2 processes combined")));

    // Two rows of one name under a long user name, in two long folders that part ways at one
    // folder: each line keeps that folder.
    const struct {
        std::int64_t pid;
        const char* distinction;
        const char* telling;
    } pair[] = {
        {401, "user t7-a-rather-long-user-name · …/build-one/output-directory/bin", "build-one"},
        {402, "user t7-a-rather-long-user-name · …/build-two/output-directory/bin", "build-two"},
    };
    std::vector<PopoverTopProcessState> items;
    for (const auto& p : pair) {
        PopoverTopProcessState same;
        same.process = annotated(p.pid, kNapperOne, "napper", programKey(kNapperOne), 1.0);
        same.distinction = p.distinction;
        items.push_back(same);
    }
    state.topProcesses = items;
    view.setRenderState(state);
    QApplication::processEvents();
    uitest::layOut(view, MenuPopoverView::popoverWidth);
    uitest::savePng(uitest::render(view, 2, false), QStringLiteral("popover-long-distinctions"));
    const auto pairRows = view.topProcesses()->rows();
    ASSERT_EQ(pairRows.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        const TextLine* pairLine = pairRows[i]->distinctionLine();
        EXPECT_TRUE(pairLine->isElided());
        EXPECT_TRUE(pairLine->displayedText().contains(QString::fromUtf8(pair[i].telling)))
            << pairLine->displayedText().toStdString();
        EXPECT_TRUE(pairLine->displayedText().startsWith(QStringLiteral("user t7-")));
    }
    state.topProcesses = {item};
    // A short one shows whole, and the group's size has the rest of the line.
    item.distinction = "/opt/a";
    state.topProcesses = {item};
    view.setRenderState(state);
    QApplication::processEvents();
    uitest::layOut(view, MenuPopoverView::popoverWidth);
    const auto again = view.topProcesses()->rows();
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again[0]->distinctionLine()->displayedText(), QStringLiteral("/opt/a"));
    EXPECT_TRUE(again[0]->subprocessText().endsWith(QStringLiteral(" · 2 processes combined")));
}

TEST(SameNameRowsRender, DetailsRowsSayWhatSetsThemApart) {
    SameNameIcons icons;
    const DrainSnapshot snapshot = machine();
    DisplayedProcessSelectionRequest request;
    request.snapshot = snapshot;
    request.groupedWhByIdentity = energies(snapshot);
    request.userName = users;
    const auto selection = buildDisplayedProcessSelection(request);

    DetailsProcessList list;
    list.rows = selection.items;
    list.totalWhByID = selection.totalWhByID;
    list.subprocessesByID = selection.subprocessesByID;
    list.metadataByID = selection.metadataByID;
    list.distinctionByID = selection.distinctionByID;
    list.processPanelMaxW = processPanelMaxW(selection.items);

    DetailsProcessPanel panel(nullptr, &icons.resolver);
    panel.setList(list);
    panel.show();
    uitest::layOut(panel, 700);
    uitest::savePng(uitest::render(panel, 2), QStringLiteral("details-same-name-rows"));

    ASSERT_EQ(selection.items.size(), kExpected.size());
    for (const auto& process : selection.items) {
        const std::string key = process.processGroupKey.value_or("");
        SCOPED_TRACE(key);
        const Expected& expected = kExpected.at(key);
        ProcessRow* row = panel.rowWidget(process.id());
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->nameText().toStdString(), *process.displayName);
        EXPECT_EQ(row->distinctionText().toStdString(), expected.distinction);
        auto* terminate = row->findChild<ProcessTerminateButton*>();
        ASSERT_NE(terminate, nullptr);
        EXPECT_EQ(terminate->toolTip().toStdString(), expected.help);
        EXPECT_DOUBLE_EQ(row->model().totalWh, process.drainW * 0.01);
    }
    for (auto* row : panel.findChildren<ProcessRow*>()) {
        expectNothingElided(*row);
    }
}

} // namespace
} // namespace voltaro
