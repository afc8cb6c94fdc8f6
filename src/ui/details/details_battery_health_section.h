#pragma once

#include "core/graph_types.h"
#include "sampling/render_states.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace voltaro {

class SymbolView;
class TextLine;

// A section's heading: a symbol, the title, and a hairline to the end of the column.
class SectionDivider final : public QWidget {
    Q_OBJECT

public:
    SectionDivider(const QString& title, const QString& icon, const QColor& colour,
                   QWidget* parent = nullptr);
    QString title() const;

private:
    TextLine* title_;
};

// The circular health gauge: a track, an arc from the top clockwise over the health fraction in
// a gradient of its tone, and the percent in its centre.
class HealthGauge final : public QWidget {
    Q_OBJECT

public:
    explicit HealthGauge(QWidget* parent = nullptr);
    // `percent` absent: a full green arc and "--" in the centre.
    void setPercent(std::optional<double> percent, const QString& centreText);
    double fraction() const { return fraction_; }
    QColor toneColour() const { return tone_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double fraction_ = 1;
    QColor tone_;
    QString centre_;
};

// "BATTERY HEALTH": the gauge, the condition, capacity and cycles, the temperature, and five stat
// cells. Hidden, heading included, without battery information.
class DetailsBatteryHealthSection final : public QWidget {
    Q_OBJECT

public:
    explicit DetailsBatteryHealthSection(QWidget* parent = nullptr);
    void setBattery(const std::optional<BatteryRuntimeInfo>& battery);

    HealthGauge* gauge() const { return gauge_; }
    QString conditionText() const;
    // The visible info lines, the temperature block's texts (empty without one), the cells'
    // values.
    std::vector<QString> infoLines() const;
    std::vector<QString> temperatureTexts() const;
    std::vector<QString> cellValues() const;

private:
    class Card;
    class StatCellView;

    HealthGauge* gauge_;
    QWidget* conditionDot_;
    TextLine* condition_;
    TextLine* capacity_;
    QWidget* cycleRow_;
    TextLine* cycleCount_;
    TextLine* cycleRating_;
    TextLine* cyclesOnly_;
    QWidget* temperature_;
    SymbolView* thermometer_;
    TextLine* temperatureValue_;
    TextLine* temperatureWord_;
    std::vector<StatCellView*> cells_;
};

// "NERD STATS": the battery's raw readings and the last rebuild's figures, one key and value
// per row; values can be selected and copied. Hidden without battery information.
class DetailsNerdStatsSection final : public QWidget {
    Q_OBJECT

public:
    explicit DetailsNerdStatsSection(QWidget* parent = nullptr);
    void setInputs(const std::optional<BatteryRuntimeInfo>& battery,
                   const DetailsPipelineOutput* output);
    std::vector<std::pair<QString, QString>> rows() const;

private:
    class Card;
    struct Row {
        QWidget* widget;
        TextLine* key;
        QLabel* value;
    };

    Card* card_;
    QVBoxLayout* rowsLayout_;
    std::vector<Row> rows_;
    std::size_t shown_ = 0;
};

} // namespace voltaro
