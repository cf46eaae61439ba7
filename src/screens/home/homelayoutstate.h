// The main window's layout, without widgets: the width of the tree panel
// and whether its divider is being dragged. The panel is at least 280 wide
// and never so wide that the chat area gets narrower than 600.
// UI thread only.
#pragma once

#include <QObject>

class HomeLayoutState final : public QObject
{
    Q_OBJECT

public:
    // Logical pixels.
    static constexpr double railWidth = 54;
    static constexpr double dividerWidth = 2;
    static constexpr double minPanelWidth = 280;
    static constexpr double minChatWidth = 600;

    using QObject::QObject;

    double leftPanelWidth() const { return _leftPanelWidth; }
    bool isDraggingDivider() const { return _isDraggingDivider; }

    // Applies the width limit for a window this wide (call on every layout).
    void layoutForWindowWidth(double windowWidth);
    void setDraggingDivider(bool dragging);
    // Adds a horizontal drag movement to the panel width, within the limits.
    void dragDivider(double dx);

signals:
    void leftPanelWidthChanged(double width);
    void draggingDividerChanged(bool dragging);

private:
    void setWidth(double width);

    double _leftPanelWidth = minPanelWidth;
    double _lastAvailable = 0;
    bool _isDraggingDivider = false;
};
