/*
 * Turns one battery reading into the strings, tones and figures that the details window shows. The
 * functions keep no state: each takes the reading, or a single number from it, and works out its
 * result afresh. A missing value mostly becomes "--", while figures that need several readings
 * come back as an empty optional. healthPercent feeds both the gauge text and the statistics row,
 * so the two differ only in how they cut or round the same number. Unit conversions and limits
 * live here, and DetailsTexts does the formatting of decimals and durations.
 */
#include "ui/details/details_battery_texts.h"

#include "ui/charts/details_texts.h"
#include "viewmodel/battery_runtime_info.h"

#include <cmath>
#include <fmt/format.h>

namespace voltaro::DetailsBatteryTexts {
namespace {

// An estimate of 0 or a negative one counts as no estimate, so the primary text and its caption
// both fall back together.
bool hasMinutes(const BatteryRuntimeInfo& info) {
    return info.estimatedMinutesRemaining && *info.estimatedMinutesRemaining >= 1;
}

// The suffix goes only with a real value: 4200 with " mAh" gives "4200 mAh", while an absent value
// gives a bare "--" with no unit.
std::string orDash(const std::optional<std::int64_t>& value, std::string_view suffix = {}) {
    return value ? fmt::format("{}{}", *value, suffix) : "--";
}

std::string yesNo(bool value) {
    return value ? "Yes" : "No";
}

} // namespace

// The cast cuts instead of rounding, so a level of 79.9 reads "79". The range test is negated on
// purpose to take in NaN: both comparisons are false for it, and it ends as "--".
std::string batteryLevelPrimary(const std::optional<BatteryRuntimeInfo>& info) {
    // The level is 0…100 by contract; anything else is not converted to an integer.
    if (!info || !(info->levelPercent >= 0 && info->levelPercent <= 1e6)) {
        return "--";
    }
    return fmt::format("{}", static_cast<std::int64_t>(info->levelPercent));
}

std::string batteryStatusText(const std::optional<BatteryRuntimeInfo>& info) {
    if (!info) {
        return "Detecting...";
    }
    if (info->isCharging) {
        return "Charging";
    }
    return info->externalPowerConnected ? "AC Power" : "Discharging";
}

// The branches must stay in the same order as in timeRemainingSecondary, because the two strings
// are read as a pair. On external power without charging the text is "AC" even if the reading
// carries minutes.
std::string timeRemainingPrimary(const std::optional<BatteryRuntimeInfo>& info) {
    if (!info) {
        return "--";
    }
    if (info->isCharging) {
        return hasMinutes(*info) ? DetailsTexts::formatDuration(*info->estimatedMinutesRemaining)
                                 : "Charging";
    }
    if (info->externalPowerConnected) {
        return "AC";
    }
    return hasMinutes(*info) ? DetailsTexts::formatDuration(*info->estimatedMinutesRemaining)
                             : "--";
}

// Mirrors the branches of timeRemainingPrimary: "AC" pairs with "external power", and a charging
// battery without minutes pairs "Charging" with "plugged in".
std::string timeRemainingSecondary(const std::optional<BatteryRuntimeInfo>& info) {
    if (!info) {
        return "detecting battery";
    }
    if (info->isCharging) {
        return hasMinutes(*info) ? "until full charge" : "plugged in";
    }
    if (info->externalPowerConnected) {
        return "external power";
    }
    // A caption names where the minutes came from; with none, nothing was estimated.
    if (!hasMinutes(*info)) {
        return "not estimated";
    }
    // Any source other than the exact string "model" is captioned as a system estimate.
    return info->estimateSource == "model" ? "modeled estimate" : "system estimate";
}

// The limits are exclusive at the top: 8999 gives 7200, 9000 and 12999 give 11500, and 13000 gives
// itself.
std::int64_t nominalVoltageMV(std::int64_t voltageMV) {
    if (voltageMV < 9000) {
        return 7200;
    }
    if (voltageMV < 13000) {
        return 11500;
    }
    return voltageMV;
}

// mAh times mV over 1,000,000 is Wh. With 4000 of 5000 mAh at a measured 8000 mV and no design
// voltage, the result is 32.0 Wh present and 5000 * 7200 / 1,000,000 = 36 Wh design. With a stated
// design voltage of 7700 mV it is 30.8 and 38.5, the latter rounded to 39. Only the design figure
// is rounded here.
std::optional<CapacityFigures> capacityFigures(const std::optional<BatteryRuntimeInfo>& info) {
    if (!info || !info->currentCapacityMah || !info->designCapacityMah || !info->voltageMV ||
        *info->voltageMV < 1 || *info->designCapacityMah < 1) {
        return std::nullopt;
    }
    // A design voltage of 0 or below is treated as not stated, which brings back the measured
    // voltage and the nominal table.
    const bool statesDesignVoltage = info->designVoltageMV && *info->designVoltageMV >= 1;
    // The present charge is stated at the battery's design voltage where it gives one (so that
    // it agrees with the level): its energy is at that voltage too.
    const auto voltage =
        static_cast<double>(statesDesignVoltage ? *info->designVoltageMV : *info->voltageMV);
    // The design energy is fixed: at the battery's own design voltage where it states one, never
    // at a figure that moves with the present voltage.
    const std::int64_t designVoltageMV =
        statesDesignVoltage ? *info->designVoltageMV : nominalVoltageMV(*info->voltageMV);
    return CapacityFigures{static_cast<double>(*info->currentCapacityMah) * voltage / 1'000'000.0,
                           std::round(static_cast<double>(*info->designCapacityMah) *
                                      static_cast<double>(designVoltageMV) / 1'000'000.0)};
}

// The design check keeps the division away from zero. There is no lower cap, so a negative maximum
// yields a negative percent, which callers have to expect.
std::optional<double> healthPercent(const BatteryRuntimeInfo& info) {
    if (!info.maxCapacityMah || !info.designCapacityMah || *info.designCapacityMah < 1) {
        return std::nullopt;
    }
    // Scaled before dividing: 2900 of 5000 is exactly 58, not 57.999…, which would cut to 57.
    const double percent = static_cast<double>(*info.maxCapacityMah) * 100.0 /
                           static_cast<double>(*info.designCapacityMah);
    return percent > 100 ? 100.0 : percent;
}

// Compares the uncut percent: 79.9 is orange, in line with the "79" that the gauge shows.
Tone healthTone(double percent) {
    if (percent >= 80) {
        return Tone::green;
    }
    return percent >= 60 ? Tone::orange : Tone::red;
}

Tone temperatureTone(double celsius) {
    if (celsius <= 35) {
        return Tone::green;
    }
    return celsius <= 40 ? Tone::orange : Tone::red;
}

// Uses the same limits as temperatureTone. Change them together, or the word and its colour will
// disagree.
std::string temperatureWord(double celsius) {
    if (celsius <= 35) {
        return "Normal";
    }
    return celsius <= 40 ? "Warm" : "Hot";
}

std::string temperatureText(double celsius) {
    return DetailsTexts::fixed(celsius, 1) + "\u00b0C";
}

// Cuts towards zero, so 4395 of 5000 mAh, which is 87.9, reads "87" here, while the statistics row
// keeps the decimal.
std::string gaugeCentreText(const BatteryRuntimeInfo& info) {
    const auto percent = healthPercent(info);
    // The percent is at most 100; a (nonsensical) negative maximum is not cut to an integer.
    if (!percent || !(*percent > -1e6)) {
        return "--";
    }
    return fmt::format("{}", static_cast<std::int64_t>(*percent));
}

// Shows the raw capacities, without the cap or the design minimum of healthPercent, so a pair that
// gives no percent can still give a line.
std::optional<std::string> capacityLine(const BatteryRuntimeInfo& info) {
    if (!info.maxCapacityMah || !info.designCapacityMah) {
        return std::nullopt;
    }
    return fmt::format("{} / {} mAh", *info.maxCapacityMah, *info.designCapacityMah);
}

// Returns the same five cells in the same order for any reading; a missing value changes a cell's
// text, not the number of cells.
std::vector<StatCell> statCells(const BatteryRuntimeInfo& info) {
    const bool hasPower = info.voltageMV && info.amperageMa;
    std::string power = "--";
    if (hasPower) {
        // The conversion to double comes before the product and the absolute value, so neither can
        // overflow an integer.
        const double watts = static_cast<double>(*info.voltageMV) *
                             std::abs(static_cast<double>(*info.amperageMa)) / 1'000'000.0;
        // The sign comes from the current and the size from its absolute value: 12000 mV at -1500
        // mA gives "-18.0 W". A current of exactly 0 gets a plus.
        power = (*info.amperageMa >= 0 ? "+" : "-") + DetailsTexts::fixed(watts, 1) + " W";
    }
    std::string adapter = info.externalPowerConnected ? "Connected" : "None";
    // A known wattage replaces the connection word, whichever word was chosen.
    if (info.adapterWatts) {
        adapter = fmt::format("{}W", *info.adapterWatts);
    }
    return {
        {"Capacity", orDash(info.currentCapacityMah, " mAh"), "battery.75percent"},
        {"Voltage",
         info.voltageMV
             ? DetailsTexts::fixed(static_cast<double>(*info.voltageMV) / 1000.0, 2) + " V"
             : "--",
         "bolt.fill"},
        {"Power", power, "powerplug.fill"},
        {"Current",
         info.amperageMa
             ? DetailsTexts::fixed(static_cast<double>(*info.amperageMa) / 1000.0, 2) + " A"
             : "--",
         "arrow.down.circle.fill"},
        {"Adapter", adapter, "cable.connector"},
    };
}

// The first seventeen rows are present for any reading. The adapter row and the two pipeline rows
// come and go, so the length varies from 17 to 20 and callers must not count on a fixed index past
// those.
std::vector<std::pair<std::string, std::string>> nerdRows(const BatteryRuntimeInfo& info,
                                                          const DetailsPipelineOutput* output) {
    std::vector<std::pair<std::string, std::string>> rows;
    rows.emplace_back("Serial Number", info.serialNumber.value_or("--"));
    rows.emplace_back("Controller", info.deviceName.value_or("--"));
    rows.emplace_back("Cycle Count", orDash(info.cycleCount));
    rows.emplace_back("Max Cycle Rating", orDash(info.designCycleCount));
    rows.emplace_back("Design Capacity", orDash(info.designCapacityMah, " mAh"));
    rows.emplace_back("Max Charge Capacity", orDash(info.maxCapacityMah, " mAh"));
    rows.emplace_back("Nominal Capacity", orDash(info.nominalChargeCapacityMah, " mAh"));
    rows.emplace_back("Current Charge", orDash(info.currentCapacityMah, " mAh"));
    rows.emplace_back("Voltage",
                      info.voltageMV
                          ? DetailsTexts::fixed(static_cast<double>(*info.voltageMV) / 1000.0, 3) +
                                " V"
                          : "--");
    rows.emplace_back("Amperage", orDash(info.amperageMa, " mA"));
    std::string power = "--";
    // Unlike the power cell, this value has no sign; the direction can be read from the Amperage
    // row above it.
    if (info.voltageMV && info.amperageMa) {
        power =
            DetailsTexts::fixed(static_cast<double>(*info.voltageMV) *
                                    std::abs(static_cast<double>(*info.amperageMa)) / 1'000'000.0,
                                2) +
            " W";
    }
    rows.emplace_back("Instant Power", power);
    std::string temperature = "--";
    if (info.temperatureCentiC) {
        // The reading is in hundredths of a degree: 3550 becomes 35.5 °C, and 35.5 * 9 / 5 + 32
        // gives 95.9 °F.
        const double celsius = static_cast<double>(*info.temperatureCentiC) / 100.0;
        temperature = DetailsTexts::fixed(celsius, 1) + " \u00b0C  /  " +
                      DetailsTexts::fixed(celsius * 9.0 / 5.0 + 32.0, 1) + " \u00b0F";
    }
    rows.emplace_back("Temperature", temperature);
    const auto health = healthPercent(info);
    rows.emplace_back("Battery Health", health ? DetailsTexts::fixed(*health, 1) + "%" : "--");
    rows.emplace_back("Condition", voltaro::conditionLabel(info));
    // Three outcomes: "Yes", "No", and "--" when the reading does not say.
    rows.emplace_back("Fully Charged", info.fullyCharged ? yesNo(*info.fullyCharged) : "--");
    rows.emplace_back("Charging", yesNo(info.isCharging));
    rows.emplace_back("AC Connected", yesNo(info.externalPowerConnected));
    if (info.adapterName || info.adapterWatts) {
        std::string adapter = info.adapterName.value_or("");
        if (info.adapterWatts) {
            // The dash is added only between two parts: a name with 65 watts gives the name
            // followed by " - 65W", and the wattage alone gives "65W".
            adapter += (info.adapterName ? " - " : "") + fmt::format("{}W", *info.adapterWatts);
        }
        rows.emplace_back("Adapter", adapter);
    }
    // A null output is allowed and simply leaves these rows out.
    if (output != nullptr) {
        rows.emplace_back("Pipeline Time", DetailsTexts::fixed(output->metrics.totalMs, 1) + " ms");
        rows.emplace_back("Snapshots Processed", fmt::format("{}", output->snapshotCount));
    }
    return rows;
}

} // namespace voltaro::DetailsBatteryTexts
