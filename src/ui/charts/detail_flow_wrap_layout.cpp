/*
 * Adapts the wrapping arithmetic of FlowWrap to Qt's layout protocol. The size queries and the
 * final placement read the items through one helper that leaves out empty ones, so they agree on
 * which items take part. Nothing is cached: each query measures the current size hints again.
 */
#include "ui/charts/detail_flow_wrap_layout.h"

#include "ui/charts/detail_chart_support.h"

#include <QWidget>

#include <cmath>
#include <vector>

namespace voltaro {
namespace {

std::vector<FlowWrap::Size> visibleSizes(const QList<QLayoutItem*>& items,
                                         std::vector<QLayoutItem*>* shown = nullptr) {
    std::vector<FlowWrap::Size> sizes;
    for (QLayoutItem* item : items) {
        // The item of a hidden widget counts as empty, so it takes neither a place nor spacing.
        if (item->isEmpty()) {
            continue;
        }
        const QSize hint = item->sizeHint();
        sizes.push_back({static_cast<double>(hint.width()), static_cast<double>(hint.height())});
        // Filled in step with the sizes, so that index i means the same item in both lists.
        if (shown != nullptr) {
            shown->push_back(item);
        }
    }
    return sizes;
}

} // namespace

DetailFlowWrapLayout::DetailFlowWrapLayout(double horizontalSpacing, double verticalSpacing,
                                           QWidget* parent)
    : QLayout(parent), horizontalSpacing_(horizontalSpacing), verticalSpacing_(verticalSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

DetailFlowWrapLayout::~DetailFlowWrapLayout() {
    // A layout owns its items, and takeAt returns null once the list is empty, which ends the
    // loop. Deleting a widget's item leaves the widget itself alone.
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void DetailFlowWrapLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

int DetailFlowWrapLayout::count() const {
    return static_cast<int>(items_.size());
}

QLayoutItem* DetailFlowWrapLayout::itemAt(int index) const {
    // Qt walks a layout by raising the index until it gets null, so an index out of range must not
    // assert.
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* DetailFlowWrapLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

QSize DetailFlowWrapLayout::sizeHint() const {
    const auto size =
        FlowWrap::measure(visibleSizes(items_), std::nullopt, horizontalSpacing_, verticalSpacing_);
    const QMargins m = contentsMargins();
    return QSize(static_cast<int>(std::ceil(size.width)) + m.left() + m.right(),
                 static_cast<int>(std::ceil(size.height)) + m.top() + m.bottom());
}

QSize DetailFlowWrapLayout::minimumSize() const {
    // As narrow as the widest item; the height follows from heightForWidth.
    QSize size;
    for (const auto& s : visibleSizes(items_)) {
        size = size.expandedTo(QSize(static_cast<int>(std::ceil(s.width)), 0));
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

Qt::Orientations DetailFlowWrapLayout::expandingDirections() const {
    return Qt::Horizontal;
}

bool DetailFlowWrapLayout::hasHeightForWidth() const {
    return true;
}

int DetailFlowWrapLayout::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    // The margins come off the width before measuring and go back onto the height, as in
    // setGeometry.
    const auto size =
        FlowWrap::measure(visibleSizes(items_), static_cast<double>(width - m.left() - m.right()),
                          horizontalSpacing_, verticalSpacing_);
    return static_cast<int>(std::ceil(size.height)) + m.top() + m.bottom();
}

void DetailFlowWrapLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());
    std::vector<QLayoutItem*> shown;
    const auto sizes = visibleSizes(items_, &shown);
    // The right edge is x plus width because QRect::right() is one pixel less, which could wrap a
    // row that heightForWidth counted as fitting.
    const auto origins = FlowWrap::place(sizes, inner.x(), inner.y(), inner.x() + inner.width(),
                                         horizontalSpacing_, verticalSpacing_);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        shown[i]->setGeometry(QRect(
            static_cast<int>(std::round(origins[i].x)), static_cast<int>(std::round(origins[i].y)),
            static_cast<int>(sizes[i].width), static_cast<int>(sizes[i].height)));
    }
}

} // namespace voltaro
