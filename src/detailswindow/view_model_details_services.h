#pragma once

#include "detailswindow/details_window_controller.h"
#include "viewmodel/battery_menu_view_model.h"

namespace voltaro {

// The view model as the details window sees it. The view model must outlive this object.
class ViewModelDetailsServices final : public DetailsWindowServices {
public:
    explicit ViewModelDetailsServices(BatteryMenuViewModel& viewModel) : viewModel_(viewModel) {}

    void loadDetailsReadModel(const GraphPeriodSpec& period,
                              std::function<void(DetailsPipelineOutput)> completion) override {
        viewModel_.loadDetailsReadModel(period, std::move(completion));
    }
    void setSamplingActivity(std::optional<bool> popoverVisible,
                             std::optional<bool> detailsVisible) override {
        viewModel_.setSamplingActivity(popoverVisible, detailsVisible);
    }
    std::vector<DrainSnapshot> recentPresentationSnapshots() const override {
        return viewModel_.recentPresentationSnapshots();
    }
    void terminateProcess(const ProcessDrain& row,
                          const std::vector<ProcessDrain>& subprocesses) override {
        viewModel_.terminateProcess(row, subprocesses);
    }
    std::set<std::string> terminatingProcessRowIDs() const override {
        return viewModel_.terminatingProcessRowIDs();
    }
    void openHelperApprovalSettings() override { viewModel_.openHelperApprovalSettings(); }
    void restartApplication() override { viewModel_.restartApplication(); }

private:
    BatteryMenuViewModel& viewModel_;
};

} // namespace voltaro
