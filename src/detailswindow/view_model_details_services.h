/*
 * Passes each call the details window makes on its services straight to a target object, with the
 * same arguments and the target's result. Because the target is a template parameter, its members
 * are bound at compile time, and it needs no common base class. The only state is the reference to
 * the target.
 */
#pragma once

#include "detailswindow/details_window_controller.h"
#include "viewmodel/battery_menu_view_model.h"

#include <utility>

namespace voltaro {

// The window's services answered by an object with the same members, held by reference: the view
// model in the application, which must outlive this object.
template <typename Target> class ForwardingDetailsServices final : public DetailsWindowServices {
public:
    explicit ForwardingDetailsServices(Target& target) : target_(target) {}

    // Only starts the load: the completion is moved on to the target, and nothing here waits for
    // it or calls it.
    void loadDetailsReadModel(const GraphPeriodSpec& period,
                              std::function<void(DetailsPipelineOutput)> completion) override {
        target_.loadDetailsReadModel(period, std::move(completion));
    }
    void setSamplingActivity(std::optional<bool> popoverVisible,
                             std::optional<bool> detailsVisible) override {
        target_.setSamplingActivity(popoverVisible, detailsVisible);
    }
    // Being const protects only the reference, so the target's member need not be const itself.
    std::shared_ptr<const std::vector<DrainSnapshot>> recentPresentationSnapshots() const override {
        return target_.recentPresentationSnapshots();
    }
    void terminateShownRow(const ProcessDrain& row, const std::vector<ProcessDrain>& subprocesses,
                           const std::optional<std::string>& shownNow) override {
        target_.terminateShownRow(row, subprocesses, shownNow);
    }
    std::set<std::string> terminatingProcessRowIDs() const override {
        return target_.terminatingProcessRowIDs();
    }
    void openHelperApprovalSettings() override { target_.openHelperApprovalSettings(); }
    void restartApplication() override { target_.restartApplication(); }

private:
    Target& target_;
};

using ViewModelDetailsServices = ForwardingDetailsServices<BatteryMenuViewModel>;

} // namespace voltaro
