/*
 * Builds the states that stand in until there is something to show. Each empty() makes its value
 * on the first call and hands every caller a reference to that one object, while makeEmpty takes
 * the changing input as an argument and returns a fresh value.
 */
#include "sampling/render_states.h"

#include "platform/low_power_mode_state.h"

namespace voltaro {

PopoverRenderState PopoverRenderState::makeEmpty(bool systemLowPowerModeEnabled) {
    PopoverRenderState state;
    state.systemLowPowerModeEnabled = systemLowPowerModeEnabled;
    return state;
}

const PopoverRenderState& PopoverRenderState::empty() {
    static const PopoverRenderState state =
        makeEmpty(PlatformProfileLowPowerModeState().isLowPowerModeEnabled());
    return state;
}

DetailsLiveRenderState DetailsLiveRenderState::makeEmpty(Date now) {
    DetailsLiveRenderState state;
    state.snapshot.edit().timestamp = now;
    state.helperStatusMessage = "Initializing helper...";
    return state;
}

const DetailsLiveRenderState& DetailsLiveRenderState::empty() {
    static const DetailsLiveRenderState state = makeEmpty(Date::now());
    return state;
}

} // namespace voltaro
