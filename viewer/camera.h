// The view of a cloud: an orbit camera around a target point (yaw about the
// vertical axis, pitch above the horizon, a distance), perspective or
// orthographic, and the matrices that both the OpenGL and the QPainter paths
// project with. Coordinates are those of the shown cloud, centred near 0.
#pragma once

#include <array>

namespace quillet::viewer {

// Column-major 4x4 matrix, as OpenGL takes it: element (row r, column c) is m[c * 4 + r].
using Mat4 = std::array<float, 16>;

Mat4 multiply(const Mat4& a, const Mat4& b);

struct Vec3 {
    float x = 0, y = 0, z = 0;
};

enum class ViewPreset { Perspective, Top, Side };

class Camera {
public:
    // Frames a box of the given half extents centred on the origin.
    void frame(Vec3 halfExtent);
    // The viewport's width / height, for framing; the presets fit the box to it.
    void setAspect(float aspect);
    // Back to the framing of the last frame() in the given view: the box
    // fills most of a viewport of the last aspect.
    void setPreset(ViewPreset preset);
    void reset() { setPreset(ViewPreset::Perspective); }

    // Drag by (dx, dy) pixels.
    void orbit(float dx, float dy);
    // Moves the target so that the scene follows a drag of (dx, dy) pixels in
    // a viewport viewHeight pixels high.
    void pan(float dx, float dy, int viewHeight);
    // steps > 0 comes closer; one wheel notch is one step.
    void zoom(float steps);

    // Projection times view, for a viewport of the given aspect (width / height).
    Mat4 viewProjection(float aspect) const;

    float yaw() const { return yaw_; }
    float pitch() const { return pitch_; }
    float distance() const { return distance_; }
    bool orthographic() const { return ortho_; }
    Vec3 target() const { return target_; }

private:
    Mat4 view() const;
    float fittedDistance() const;

    Vec3 target_{};
    Vec3 home_{};
    Vec3 half_{1, 1, 1};
    float radius_ = 1.0f;
    float aspect_ = 1.5f;
    float yaw_ = -35.0f;     // degrees about the vertical axis
    float pitch_ = 35.0f;    // degrees above the horizon; 90 looks straight down
    float distance_ = 3.0f;
    bool ortho_ = false;
};

}  // namespace quillet::viewer
