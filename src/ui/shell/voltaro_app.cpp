#include "ui/shell/voltaro_app.h"

#include "platform/bundle_info.h"
#include "platform/shared_file.h"
#include "runtime/app_configuration.h"
#include "runtime/component_profiler.h"
#include "runtime/runtime_log.h"
#include "ui/components/palette.h"
#include "ui/components/qt_main_executor.h"
#include "ui/details/details_view.h"
#include "ui/shell/app_icon.h"
#include "ui/shell/app_settings_store.h"
#include "ui/shell/application_services.h"
#include "ui/shell/closed_window_memory.h"
#include "ui/shell/settings_view.h"
#include "ui/shell/shutdown_deadline.h"
#include "ui/shell/single_instance.h"
#include "ui/shell/startup_report.h"
#include "ui/shell/status_bar_controller.h"
#include "ui/shell/update_report_text.h"
#include "update/direct_download_updater_controller.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QThreadPool>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace voltaro {
namespace {

// The write end of the pipe the termination signals are passed through.
int signalWriteEnd = -1;

extern "C" void onTerminationSignal(int) {
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalWriteEnd, &byte, 1);
    // Counted from the signal: the main thread may be held and take the quit late.
    ShutdownDeadline::begin();
    errno = savedErrno;
}

// SIGTERM and SIGINT end the event loop, so the program shuts down in order (the history writer
// finishes its queue) instead of dying mid-write; the shutdown deadline ends it should a worker
// not return.
class TerminationSignals final : public QObject {
public:
    TerminationSignals() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            return;
        }
        readEnd_ = fds[0];
        signalWriteEnd = fds[1];
        notifier_ = new QSocketNotifier(readEnd_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] {
            char byte = 0;
            [[maybe_unused]] const auto read = ::read(readEnd_, &byte, 1);
            QCoreApplication::quit();
        });
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }

private:
    int readEnd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

// The answer to an update check the user asked for, in a small dialog.
void showUpdateReport(const UpdateCheckReport& report) {
    if (!report.userInitiated) {
        return;
    }
    const QString text = QString::fromStdString(updateReportText(report));
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Voltaro"), text);
    box->setTextFormat(Qt::PlainText); // texts from the feed are never markup
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

// Finishes start-up once the event loop's application exists, and owns what it builds.
class AppDelegate {
public:
    void applicationDidFinishLaunching(QApplication& application) {
        RuntimeLog::info("AppMain", "applicationDidFinishLaunching");
        applyDarkAppearance(application);
        // The status item is the program's only permanent presence: closing the last window
        // does not end it.
        application.setQuitOnLastWindowClosed(false);
        if (const auto icon = loadBundledIcon(FileBundleInfo::main())) {
            application.setWindowIcon(*icon);
        }

        AppSettingsStore& settings = AppSettingsStore::shared();
        services_ = std::make_unique<ApplicationServices>(
            ApplicationEnvironment::from(ProcessEnvironment::shared()), main_,
            [&settings] { return settings.appleSiliconPollingInterval(); },
            [] {
                QMetaObject::invokeMethod(
                    qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
            });
        BatteryMenuViewModel& viewModel = services_->viewModel();

        StatusBarController::Model model;
        model.statusBarStore = &viewModel.statusBarRenderStore();
        model.popoverStore = &viewModel.popoverRenderStore();
        model.setSamplingActivity = [&viewModel](std::optional<bool> popover,
                                                 std::optional<bool> details) {
            viewModel.setSamplingActivity(popover, details);
        };
        model.openHelperApprovalSettings = [&viewModel] { viewModel.openHelperApprovalSettings(); };
        model.setSystemLowPowerMode = [&viewModel](bool on) {
            viewModel.setSystemLowPowerMode(on);
        };
        model.restartApplication = [&viewModel] { viewModel.restartApplication(); };
        model.terminateProcess = [&viewModel](const ProcessDrain& process,
                                              const std::vector<ProcessDrain>& subprocesses) {
            viewModel.terminatePopoverRow(process, subprocesses);
        };
        model.systemLowPowerModeEnabled = [&viewModel] {
            return viewModel.systemLowPowerModeEnabled();
        };
        model.togglingSystemLowPowerMode = [&viewModel] {
            return viewModel.togglingSystemLowPowerMode();
        };
        model.lowPowerModeChanged = &viewModel.objectDidChange();
        model.samplingCycleCompleted = &firstCycle_;
        firstCycleWatch_ = viewModel.objectDidChange().connect([this, &viewModel] {
            if (!viewModel.snapshot().processes.empty()) {
                firstCycleWatch_.reset();
                firstCycle_.emit();
            }
        });
        model.makeDetailsView = [this]() -> QWidget* { return makeDetailsView(); };

        StatusBarController::Options options;
        // The glyph and the settings preview show the same low-power state as the popover's
        // switch: the view model's, which follows the platform profile as it changes.
        lowPowerModeProbe_ = [&viewModel] { return viewModel.systemLowPowerModeEnabled(); };
        options.lowPowerModeProbe = lowPowerModeProbe_;
        options.profiler = &ComponentProfiler::shared(BenchmarkProcessKind::app);
        statusBarController_ = std::make_unique<StatusBarController>(
            std::move(model), settings, &services_->updater(), main_, std::move(options));
        updateReports_ = services_->updater().updateCheckReports().connect(showUpdateReport);
        viewModel.start();
        RuntimeLog::info("AppMain", "Status bar controller initialized");
        printStartupReport(currentStartupFacts(statusBarController_->statusItem().isTrayIcon(),
                                               services_->databasePath()));
    }

    // A later start asked this one to show itself.
    void showPopover() {
        if (statusBarController_) {
            statusBarController_->openPopover();
        }
    }

    // The program ends: what the history writer holds is written before anything is taken
    // down (a part slow to stop may run into the shutdown deadline).
    void prepareToEnd() {
        if (services_) {
            services_->writeHeldHistory();
        }
    }

    // Ends in order: the interface first, then the working parts.
    ~AppDelegate() {
        updateReports_.reset();
        statusBarController_.reset();
        delete settingsWindow_.data();
        services_.reset();
    }

private:
    QWidget* makeDetailsView() {
        BatteryMenuViewModel& viewModel = services_->viewModel();
        return new DetailsView(viewModel, viewModel.detailsLiveRenderStore(),
                               viewModel.detailsHistoryRenderStore(), [this] { showSettings(); });
    }

    void showSettings() {
        if (!settingsWindow_) {
            // The preview shows the glyph as the panel shows it, on the panel's colour.
            settingsWindow_ =
                new SettingsWindow(AppSettingsStore::shared(), lowPowerModeProbe_, nullptr, [this] {
                    return statusBarController_ ? statusBarController_->statusItem().appearance()
                                                : desktopPalette();
                });
            if (statusBarController_) {
                QObject::connect(&statusBarController_->statusItem(),
                                 &StatusItem::appearanceChanged, settingsWindow_->view(),
                                 &SettingsView::refresh);
            }
            settingsWindow_->view()->setShownState(
                [this] { return services_->viewModel().statusBarRenderStore().state(); });
            // Built again when next asked for: a closed window's widgets are not kept for days.
            settingsWindow_->setAttribute(Qt::WA_DeleteOnClose);
            // Nor the memory they held.
            releaseMemoryWhenDestroyed(settingsWindow_, QCoreApplication::instance());
        }
        settingsWindow_->present();
    }

    QtMainExecutor main_;
    std::unique_ptr<ApplicationServices> services_;
    std::unique_ptr<StatusBarController> statusBarController_;
    QPointer<SettingsWindow> settingsWindow_;
    std::function<bool()> lowPowerModeProbe_;
    Signal<> firstCycle_;
    ScopedConnection firstCycleWatch_;
    ScopedConnection updateReports_;
};

} // namespace

int runVoltaroApplication(int argc, char** argv) {
    // Before anything else starts (a second tray icon, a second sampler writing the same
    // history): a program already running for this user and display is asked to show itself.
    // A peer that leaves before its answer is written must not end the program: every write
    // reports the broken pipe as an error instead.
    ::signal(SIGPIPE, SIG_IGN);
    SingleInstance instance(SingleInstance::socketPath(ProcessEnvironment::shared()));
    if (instance.claim() == SingleInstance::Outcome::handedOver) {
        writeAll(STDOUT_FILENO, std::string(SingleInstance::handedOverMessage) + "\n");
        return 0;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Voltaro"));
    QApplication::setOrganizationName(QStringLiteral("Voltaro"));
    // Ties the windows to the desktop entry (its name and icon in docks and switchers).
    QGuiApplication::setDesktopFileName(QStringLiteral("voltaro"));
    // Qt hands any translucent fill taller than about a hundred rows (a scroll bar's handle, a
    // chart's area) to its global pool, a piece per thread, while the main thread waits. The
    // fills of these small windows take one helper thread no longer; a thread per processor
    // only adds wake-ups.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    ShutdownDeadline::arm();
    TerminationSignals signals;
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching(application);
    instance.listen([&delegate] { delegate.showPopover(); });
    const int status = QApplication::exec();
    // Quit, a restart or a signal: the working parts end in order from here, within the
    // deadline.
    ShutdownDeadline::begin();
    delegate.prepareToEnd();
    return status;
}

} // namespace voltaro
