#pragma once

#include <QLayout>
#include <QList>

namespace voltaro {

// Places its items left to right and wraps them into rows, each item at its size hint (an item
// wider than the row stands alone, unshrunk). The arithmetic is FlowWrap::measure and
// FlowWrap::place.
class DetailFlowWrapLayout final : public QLayout {
public:
    DetailFlowWrapLayout(double horizontalSpacing, double verticalSpacing,
                         QWidget* parent = nullptr);
    ~DetailFlowWrapLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

private:
    QList<QLayoutItem*> items_;
    double horizontalSpacing_;
    double verticalSpacing_;
};

} // namespace voltaro
