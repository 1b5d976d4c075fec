/*
 * Turns mouse, wheel and key input into camera moves and emits changed when the picture is out of
 * date. During movement drawCount limits the points to a budget that frameDrawn adapts to the
 * measured speed; once input has rested for the timer's interval, the full cloud is due again.
 * touched_ records whether the user has moved the camera since the last preset, which decides what
 * a change of aspect does.
 */
#include "view_controller.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <algorithm>

namespace quillet::viewer {

ViewController::ViewController(QObject* parent) : QObject(parent) {
    settle_.setSingleShot(true);
    settle_.setInterval(250);
    connect(&settle_, &QTimer::timeout, this, [this] {
        // A wheel turn during a drag starts the timer while the button is still held. The view
        // must stay in moving mode then; the release starts the timer again.
        if (drag_ != Drag::None) return;
        moving_ = false;
        emit changed();
    });
}

std::size_t ViewController::drawCount(std::size_t shown) const {
    return moving_ ? std::min(shown, movingBudget_) : shown;
}

void ViewController::frameDrawn(std::size_t points, double milliseconds) {
    // Small frames say little about the speed.
    if (points < kFewestMovingPoints / 2 || !(milliseconds > 0.5)) return;
    const double speed = static_cast<double>(points) / milliseconds;
    // The first measurement counts in full, later ones half: 1000 followed by 2000 gives 1500,
    // which damps single slow frames.
    pointsPerMs_ = pointsPerMs_ > 0 ? 0.5 * pointsPerMs_ + 0.5 * speed : speed;
    movingBudget_ = std::max(kFewestMovingPoints, static_cast<std::size_t>(pointsPerMs_ * kMovingFrameMs));
}

void ViewController::startMoving() {
    moving_ = true;
    touched_ = true;
    // Without this, a timer left from an earlier move could end the new one early.
    settle_.stop();
}

// Starting a running timer restarts it, so a series of wheel steps settles once, after the last.
void ViewController::settleLater() { settle_.start(); }

bool ViewController::mousePress(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        drag_ = (event->modifiers() & Qt::ShiftModifier) ? Drag::Pan : Drag::Orbit;
    } else if (event->button() == Qt::RightButton || event->button() == Qt::MiddleButton) {
        drag_ = Drag::Pan;
    } else {
        return false;
    }
    last_ = event->position().toPoint();
    startMoving();
    return true;
}

bool ViewController::mouseMove(QMouseEvent* event, int viewHeight) {
    if (drag_ == Drag::None) return false;
    const QPoint now = event->position().toPoint();
    const QPoint d = now - last_;
    // Each move is measured from the previous event, not from the press.
    last_ = now;
    if (drag_ == Drag::Orbit) {
        camera_.orbit(static_cast<float>(d.x()), static_cast<float>(d.y()));
    } else {
        camera_.pan(static_cast<float>(d.x()), static_cast<float>(d.y()), viewHeight);
    }
    emit changed();
    return true;
}

bool ViewController::mouseRelease(QMouseEvent*) {
    if (drag_ == Drag::None) return false;
    drag_ = Drag::None;
    settleLater();
    return true;
}

bool ViewController::wheel(QWheelEvent* event) {
    const QPoint steps = event->angleDelta();
    if (steps.y() == 0) return false;
    startMoving();
    // Qt reports 120 for a usual wheel notch, so one notch zooms by 1 and a fine step of 30 by
    // 0.25.
    camera_.zoom(static_cast<float>(steps.y()) / 120.0f);
    emit changed();
    settleLater();
    return true;
}

bool ViewController::key(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_R:
        case Qt::Key_Home:
            reset();
            return true;
        case Qt::Key_T:
            topView();
            return true;
        case Qt::Key_S:
            sideView();
            return true;
        case Qt::Key_P:
            perspectiveView();
            return true;
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            setPointSize(pointSize_ + 1);
            return true;
        case Qt::Key_Minus:
            setPointSize(pointSize_ - 1);
            return true;
        default:
            return false;
    }
}

void ViewController::frame(Vec3 halfExtent) {
    camera_.frame(halfExtent);
    applyPreset(ViewPreset::Perspective);
}

void ViewController::applyPreset(ViewPreset preset) {
    preset_ = preset;
    touched_ = false;
    camera_.setPreset(preset);
    emit changed();
}

void ViewController::reset() { applyPreset(ViewPreset::Perspective); }
void ViewController::topView() { applyPreset(ViewPreset::Top); }
void ViewController::sideView() { applyPreset(ViewPreset::Side); }
void ViewController::perspectiveView() { applyPreset(ViewPreset::Perspective); }

void ViewController::setViewAspect(float aspect) {
    camera_.setAspect(aspect);
    // Until the user moves the camera, the preset is applied again for the new aspect; afterwards
    // their view is left alone.
    if (!touched_) applyPreset(preset_);
}

void ViewController::setPointSize(int size) {
    size = std::clamp(size, 1, 10);
    // Compared after clamping, so pressing plus at size 10 emits nothing.
    if (size == pointSize_) return;
    pointSize_ = size;
    emit pointSizeChanged(size);
    emit changed();
}

}  // namespace quillet::viewer
