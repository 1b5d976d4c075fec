// What the user does to the view, in one place for both drawing paths: the
// camera, the point size, and whether the view is being moved (while it is,
// the views draw a prefix of the shuffled points so that it follows the hand).
// Lives on the GUI thread.
#pragma once

#include <QObject>
#include <QPoint>
#include <QTimer>

#include "camera.h"

class QKeyEvent;
class QMouseEvent;
class QWheelEvent;

namespace quillet::viewer {

// Points drawn while the view moves before the first frame has been timed;
// after that as many as the last frames say fit in kMovingFrameMs. All of
// them once the view rests.
inline constexpr std::size_t kMovingPoints = 1500000;
inline constexpr std::size_t kFewestMovingPoints = 100000;
inline constexpr double kMovingFrameMs = 40.0;

class ViewController : public QObject {
    Q_OBJECT
public:
    explicit ViewController(QObject* parent = nullptr);

    Camera& camera() { return camera_; }
    const Camera& camera() const { return camera_; }
    int pointSize() const { return pointSize_; }
    bool moving() const { return moving_; }
    // How many of shown points to draw now.
    std::size_t drawCount(std::size_t shown) const;
    // The views report each frame: points drawn and milliseconds taken.
    void frameDrawn(std::size_t points, double milliseconds);
    std::size_t movingBudget() const { return movingBudget_; }

    // Event handlers for the view widgets; true when the event was used.
    bool mousePress(QMouseEvent* event);
    bool mouseMove(QMouseEvent* event, int viewHeight);
    bool mouseRelease(QMouseEvent* event);
    bool wheel(QWheelEvent* event);
    bool key(QKeyEvent* event);

public slots:
    void frame(Vec3 halfExtent);
    void reset();
    void topView();
    void sideView();
    void perspectiveView();
    void setPointSize(int size);
    // The views tell their width / height; until the user moves the view,
    // the current preset is fitted to it again.
    void setViewAspect(float aspect);

signals:
    void changed();
    void pointSizeChanged(int size);

private:
    void startMoving();
    void settleLater();
    void applyPreset(ViewPreset preset);

    Camera camera_;
    int pointSize_ = 2;
    bool moving_ = false;
    bool touched_ = false;
    std::size_t movingBudget_ = kMovingPoints;
    double pointsPerMs_ = 0.0;  // smoothed drawing speed  // moved by hand since the last preset
    ViewPreset preset_ = ViewPreset::Perspective;
    enum class Drag { None, Orbit, Pan } drag_ = Drag::None;
    QPoint last_;
    QTimer settle_;
};

}  // namespace quillet::viewer
