#include "screens/home/homelayoutstate.h"

#include <algorithm>

void HomeLayoutState::layoutForWindowWidth(double windowWidth)
{
    // Everything beside the tree panel: the rail, the divider and the chat
    // area's 600 (with 44 for the 54-wide rail the widest panel lost its
    // right edge).
    const double available = windowWidth - railWidth - dividerWidth;
    _lastAvailable = available;
    const double limit = available - minChatWidth;
    if (_leftPanelWidth > limit)
        setWidth(std::max(limit, minPanelWidth));
}

void HomeLayoutState::setDraggingDivider(bool dragging)
{
    if (_isDraggingDivider == dragging)
        return;
    _isDraggingDivider = dragging;
    emit draggingDividerChanged(dragging);
}

void HomeLayoutState::dragDivider(double dx)
{
    double width = _leftPanelWidth + dx;
    const double limit = _lastAvailable - minChatWidth;
    if (width < minPanelWidth)
        width = minPanelWidth;
    if (width > limit)
        width = std::max(limit, minPanelWidth);
    setWidth(width);
}

void HomeLayoutState::setWidth(double width)
{
    if (width == _leftPanelWidth)
        return;
    _leftPanelWidth = width;
    emit leftPanelWidthChanged(width);
}
