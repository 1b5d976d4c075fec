/*
 * An orbit camera: yaw, pitch, distance and a target point are its state, and the matrices are
 * built from them on demand. frame() comes first, since the fitted distance, the zoom limits and
 * the depth range all depend on the radius it sets. setPreset picks the angles and projection,
 * then finds a distance by trying the camera's own projection on a copy. Matrices are
 * column-major, with the element of a row and column at column * 4 + row.
 */
#include "camera.h"

#include <algorithm>
#include <cmath>

namespace quillet::viewer {

namespace {

constexpr float kFovDegrees = 45.0f;
constexpr float kPi = 3.14159265358979f;

float radians(float degrees) { return degrees * kPi / 180.0f; }

Mat4 identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

Mat4 translation(float x, float y, float z) {
    Mat4 m = identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

Mat4 rotationX(float degrees) {
    const float c = std::cos(radians(degrees)), s = std::sin(radians(degrees));
    Mat4 m = identity();
    m[5] = c;
    m[6] = s;
    m[9] = -s;
    m[10] = c;
    return m;
}

Mat4 rotationZ(float degrees) {
    const float c = std::cos(radians(degrees)), s = std::sin(radians(degrees));
    Mat4 m = identity();
    m[0] = c;
    m[1] = s;
    m[4] = -s;
    m[5] = c;
    return m;
}

}  // namespace

// Gives a * b, in which b acts on a point first, so the chains in view() apply from right to left.
Mat4 multiply(const Mat4& a, const Mat4& b) {
    Mat4 r{};
    for (int c = 0; c < 4; ++c) {
        for (int row = 0; row < 4; ++row) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += a[k * 4 + row] * b[c * 4 + k];
            r[c * 4 + row] = s;
        }
    }
    return r;
}

void Camera::frame(Vec3 halfExtent) {
    half_ = halfExtent;
    radius_ = std::sqrt(halfExtent.x * halfExtent.x + halfExtent.y * halfExtent.y + halfExtent.z * halfExtent.z);
    // Written as a negation so that NaN is caught too. A single point has radius 0 and gets 1,
    // which keeps the distances and zoom limits above zero.
    if (!(radius_ > 1e-6f) || !std::isfinite(radius_)) radius_ = 1.0f;
    home_ = Vec3{};
    reset();
}

void Camera::setAspect(float aspect) {
    if (aspect > 0 && std::isfinite(aspect)) aspect_ = aspect;
}

float Camera::fittedDistance() const {
    // Start where the bounding sphere fits, then scale the distance until the
    // box's farthest corner lands near the edge of the view.
    Camera probe = *this;
    // Half of 45 degrees has a sine of about 0.383, so the search starts at some 2.74 radii.
    float d = radius_ / std::sin(radians(kFovDegrees / 2)) * 1.05f;
    for (int round = 0; round < 12; ++round) {
        probe.distance_ = d;
        const Mat4 m = probe.viewProjection(aspect_);
        float reach = 0.0f;
        bool behind = false;
        for (int corner = 0; corner < 8; ++corner) {
            const float x = corner & 1 ? half_.x : -half_.x, y = corner & 2 ? half_.y : -half_.y,
                        z = corner & 4 ? half_.z : -half_.z;
            // w is the divisor of the perspective projection. At 0 or less the corner is level
            // with or behind the eye and its projected place means nothing, so the distance is
            // doubled and tried again.
            const float w = m[3] * x + m[7] * y + m[11] * z + m[15];
            if (!(w > 0.0f)) {
                behind = true;
                break;
            }
            reach = std::max({reach, std::fabs((m[0] * x + m[4] * y + m[8] * z + m[12]) / w),
                              std::fabs((m[1] * x + m[5] * y + m[9] * z + m[13]) / w)});
        }
        if (behind) {
            d *= 2.0f;
            continue;
        }
        if (!(reach > 1e-6f)) break;
        // The edge of the view is at 1 and the goal is 0.9: a reach of 0.45 gives scale 0.5 and
        // halves the distance. In perspective the reach does not shrink exactly with distance,
        // hence the rounds. Within one percent the search ends, and only a correction outwards is
        // still applied.
        const float scale = reach / 0.9f;
        if (std::fabs(scale - 1.0f) < 0.01f) {
            if (scale > 1.0f) d *= scale;
            break;
        }
        d *= scale;
    }
    return std::clamp(d, radius_ * 1e-3f, radius_ * 100.0f);
}

void Camera::setPreset(ViewPreset preset) {
    target_ = home_;
    switch (preset) {
        case ViewPreset::Perspective:
            yaw_ = -35.0f;
            pitch_ = 35.0f;
            ortho_ = false;
            break;
        case ViewPreset::Top:
            yaw_ = 0.0f;
            pitch_ = 90.0f;
            ortho_ = true;
            break;
        case ViewPreset::Side:
            yaw_ = 0.0f;
            pitch_ = 0.0f;
            ortho_ = true;
            break;
    }
    // Must come last, since the fit copies the target, angles and projection set above.
    distance_ = fittedDistance();
}

void Camera::orbit(float dx, float dy) {
    // A drag of 100 turns by 40 degrees. Yaw wraps, while pitch stops at straight up and down so
    // that the view cannot tip over.
    yaw_ = std::fmod(yaw_ + dx * 0.4f, 360.0f);
    pitch_ = std::clamp(pitch_ + dy * 0.4f, -90.0f, 90.0f);
}

void Camera::pan(float dx, float dy, int viewHeight) {
    // World units per pixel at the target's depth.
    const float visibleHeight = 2.0f * distance_ * std::tan(radians(kFovDegrees / 2));
    // At distance 100 the visible height is about 82.8 units, so a view 828 pixels high moves 0.1
    // unit per pixel.
    const float perPixel = visibleHeight / static_cast<float>(std::max(viewHeight, 1));
    // The rows of the view rotation are the camera's right and up axes in world coordinates.
    const Mat4 r = multiply(rotationX(pitch_ - 90.0f), rotationZ(-yaw_));
    const Vec3 right{r[0], r[4], r[8]};
    const Vec3 up{r[1], r[5], r[9]};
    // The target moves against the drag, so the cloud follows it: positive dx shifts the picture
    // right, positive dy down.
    target_.x -= (right.x * dx - up.x * dy) * perPixel;
    target_.y -= (right.y * dx - up.y * dy) * perPixel;
    target_.z -= (right.z * dx - up.z * dy) * perPixel;
}

void Camera::zoom(float steps) {
    // Steps multiply, so two of them leave 0.85 * 0.85 = 0.7225 of the distance and negative ones
    // move away by the same ratio. The distance never reaches 0.
    distance_ = std::clamp(distance_ * std::pow(0.85f, steps), radius_ * 1e-4f, radius_ * 100.0f);
}

Mat4 Camera::view() const {
    Mat4 m = translation(0, 0, -distance_);
    // At pitch 90 this is the identity and the eye looks straight down the world's z axis; at
    // pitch 0 it turns z to point up the screen.
    m = multiply(m, rotationX(pitch_ - 90.0f));
    m = multiply(m, rotationZ(-yaw_));
    return multiply(m, translation(-target_.x, -target_.y, -target_.z));
}

Mat4 Camera::viewProjection(float aspect) const {
    if (!(aspect > 0)) aspect = 1.0f;
    // Depth range that holds the cloud wherever the target has been moved.
    const float tx = target_.x - home_.x, ty = target_.y - home_.y, tz = target_.z - home_.z;
    const float reach = radius_ + std::sqrt(tx * tx + ty * ty + tz * tz);
    const float farPlane = distance_ + reach * 1.1f;
    Mat4 p{};
    if (ortho_) {
        // Half the height that the perspective view shows at the target's distance, so zoom and
        // pan keep the same scale in both projections.
        const float h = distance_ * std::tan(radians(kFovDegrees / 2));
        const float w = h * aspect;
        const float n = std::max(distance_ - reach * 1.1f, -farPlane);
        p[0] = 1.0f / w;
        p[5] = 1.0f / h;
        p[10] = -2.0f / (farPlane - n);
        p[14] = -(farPlane + n) / (farPlane - n);
        p[15] = 1.0f;
    } else {
        // A perspective near plane must lie in front of the eye. With distance 100 and reach 50 it
        // is at 45; once the eye is inside the cloud the first term drops to 0 or below and a
        // thousandth of the distance takes over.
        const float n = std::max(distance_ - reach * 1.1f, distance_ * 1e-3f);
        const float f = 1.0f / std::tan(radians(kFovDegrees / 2));
        p[0] = f / aspect;
        p[5] = f;
        p[10] = (farPlane + n) / (n - farPlane);
        // Puts the depth in front of the eye into w, the value whose sign fittedDistance tests.
        p[11] = -1.0f;
        p[14] = 2.0f * farPlane * n / (n - farPlane);
    }
    return multiply(p, view());
}

}  // namespace quillet::viewer
