/*
 * Draws a cloud in two interchangeable widgets and offers a probe for whether OpenGL works here.
 * At each frame a widget asks the controller for the number of points, the camera matrix and the
 * point size, draws, and reports the count and the milliseconds back through frameDrawn. The
 * controller's changed signal and setCloud only schedule a repaint. The painter path rasterises
 * into an image it keeps between frames, while the OpenGL path copies the cloud into buffers once
 * and draws from those. Input goes to the controller first and to the base class when it is
 * refused.
 */
#include "cloud_view.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QPainter>
#include <QWheelEvent>

#include "colour_ramp.h"

namespace quillet::viewer {

namespace {

constexpr GLenum kProgramPointSize = 0x8642;  // GL_PROGRAM_POINT_SIZE, absent from the ES headers

// The colour attribute arrives as the bytes lie in memory: 0xff1f2a9c is stored as 9c 2a 1f ff, so
// colour.x is blue and colour.z red, and the swizzle puts them back in order.
const char* const kVertexShader = R"(
#version 120
attribute vec3 position;
attribute vec4 colour;
uniform mat4 viewProjection;
uniform float pointSize;
varying vec4 shade;
void main() {
    gl_Position = viewProjection * vec4(position, 1.0);
    gl_PointSize = pointSize;
    shade = vec4(colour.z, colour.y, colour.x, 1.0);  // stored as 0xAARRGGBB, little-endian
}
)";

const char* const kFragmentShader = R"(
#version 120
varying vec4 shade;
void main() { gl_FragColor = shade; }
)";

// One decimal below 1000 in magnitude, none from there on: 12.34 gives "12.3", 1234.6 gives
// "1235".
QString elevationLabel(double z) { return QString::number(z, 'f', z > -1000 && z < 1000 ? 1 : 0); }

}  // namespace

void drawLegend(QPainter& painter, const QRect& area, const ViewCloud& cloud) {
    if (cloud.shown() == 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    // Two fifths of the height within limits: 500 gives 200, 100 gives 60 and 1000 gives 320.
    const int barHeight = std::clamp(area.height() * 2 / 5, 60, 320);
    const QFontMetrics metrics(painter.font());
    double low = 0;
    double high = 0;
    legendRange(cloud, low, high);
    // The widest of the three texts sets how far the bar moves in from the right edge; with it the
    // backing box ends 7 pixels inside area.right().
    const int labelWidth = std::max({metrics.horizontalAdvance(elevationLabel(low)),
                                     metrics.horizontalAdvance(elevationLabel(high)),
                                     metrics.horizontalAdvance(QStringLiteral("Elevation"))});
    const QRect bar(area.right() - 14 - 16 - labelWidth - 6, area.top() + 14 + metrics.height() + 4, 16,
                    barHeight);

    QRect box = bar.adjusted(-8, -metrics.height() - 10, labelWidth + 14, 8);
    painter.fillRect(box, QColor(0, 0, 0, 150));
    painter.setPen(QColor(235, 235, 235));
    painter.drawText(QPoint(bar.left(), bar.top() - 6), QStringLiteral("Elevation"));

    // The bar spans the file's whole height range in the colours the points
    // get, so ends beyond the ramp's span show as flat colour.
    QLinearGradient gradient(bar.bottomLeft(), bar.topLeft());
    constexpr int kStops = 64;
    // Runs to kStops inclusive, so both ends get a stop of their own. The gradient starts at the
    // bottom, hence t = 0 is the lowest elevation and k = 32 the middle one.
    for (int k = 0; k <= kStops; ++k) {
        const double t = static_cast<double>(k) / kStops;
        gradient.setColorAt(t, QColor::fromRgba(colourAtElevation(cloud, low + (high - low) * t)));
    }
    painter.fillRect(bar, gradient);
    // A one-pixel outline reaches one pixel past the rectangle's width and height; the adjustment
    // keeps it on the bar.
    painter.drawRect(bar.adjusted(0, 0, -1, -1));
    const int x = bar.right() + 6;
    // drawText takes the baseline, so half the ascent below a mark centres the digits on it.
    const int ascent = metrics.ascent() / 2;
    painter.drawText(QPoint(x, bar.top() + ascent), elevationLabel(high));
    painter.drawText(QPoint(x, bar.center().y() + ascent), elevationLabel((low + high) / 2));
    painter.drawText(QPoint(x, bar.bottom() + ascent), elevationLabel(low));
    painter.restore();
}

// Every early return hands back the defaults, which say that OpenGL is not available.
OpenGlProbe probeOpenGl() {
    OpenGlProbe probe;
    QOpenGLContext context;
    if (!context.create()) return probe;
    QOffscreenSurface surface;
    // The surface has to match the format the context really got, or makeCurrent may fail.
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return probe;
    probe.available = context.format().majorVersion() >= 2;
    // Needs the current context from above, and glGetString may return null.
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    probe.renderer = QString::fromLatin1(name != nullptr ? name : "");
    const QString lower = probe.renderer.toLower();
    probe.softwareRenderer =
        lower.contains(QLatin1String("llvmpipe")) || lower.contains(QLatin1String("softpipe")) ||
        lower.contains(QLatin1String("swrast")) || lower.contains(QLatin1String("software"));
    context.doneCurrent();
    return probe;
}

// ------------------------------------------------------------- QPainter path

PainterCloudView::PainterCloudView(ViewController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setFocusPolicy(Qt::StrongFocus);
    // Qt no longer clears the widget before painting, so paintEvent has to cover every pixel;
    // image_ does, being as large as the widget.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(160, 120);
    connect(controller_, &ViewController::changed, this, qOverload<>(&QWidget::update));
}

void PainterCloudView::setCloud(std::shared_ptr<const ViewCloud> cloud) {
    cloud_ = std::move(cloud);
    update();
}

// grab() runs paintEvent at once, so the image does not wait for a pending update().
QImage PainterCloudView::frameImage() { return grab().toImage(); }

void PainterCloudView::paintEvent(QPaintEvent*) {
    const qreal ratio = devicePixelRatioF();
    // Device pixels: a 400 x 300 widget at ratio 2 needs an 800 x 600 image. Setting the ratio on
    // the image makes drawImage fit it to the widget again.
    const QSize pixels = size() * ratio;
    if (image_.size() != pixels) {
        image_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        image_.setDevicePixelRatio(ratio);
    }
    const float aspect = pixels.height() > 0 ? static_cast<float>(pixels.width()) / pixels.height() : 1.0f;
    const std::size_t count = cloud_ ? controller_->drawCount(cloud_->shown()) : 0;
    // The ramp's colours are opaque, so they are premultiplied already.
    QElapsedTimer timer;
    timer.start();
    // Called even with no points, since a new QImage holds undefined pixels and the background
    // colour goes in here. The last target value is the row stride in 32-bit pixels, not bytes.
    raster_.draw(cloud_ ? cloud_->xyz.data() : nullptr, cloud_ ? cloud_->colours.data() : nullptr, count,
                 controller_->camera().viewProjection(aspect),
                 static_cast<int>(controller_->pointSize() * ratio), kBackground,
                 RasterTarget{reinterpret_cast<std::uint32_t*>(image_.bits()), image_.width(),
                              image_.height(), static_cast<int>(image_.bytesPerLine() / 4)});
    // Covers the raster only; copying the image to the widget and the legend come after the clock
    // is read.
    controller_->frameDrawn(count, static_cast<double>(timer.nsecsElapsed()) / 1e6);
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), image_);
    if (cloud_ && cloud_->colourBy == ColourBy::Elevation) drawLegend(painter, rect(), *cloud_);
}

void PainterCloudView::resizeEvent(QResizeEvent*) {
    // A collapsed widget has no aspect; skipping it also avoids the division by zero.
    if (height() > 0) controller_->setViewAspect(static_cast<float>(width()) / height());
}

void PainterCloudView::mousePressEvent(QMouseEvent* e) {
    // False means the controller did not take the event. The base class then ignores it, which
    // lets Qt offer it to the parent widget; the handlers below follow the same rule.
    if (!controller_->mousePress(e)) QWidget::mousePressEvent(e);
}
void PainterCloudView::mouseMoveEvent(QMouseEvent* e) {
    // height() is in logical pixels, the same unit as the event's position.
    if (!controller_->mouseMove(e, height())) QWidget::mouseMoveEvent(e);
}
void PainterCloudView::mouseReleaseEvent(QMouseEvent* e) {
    if (!controller_->mouseRelease(e)) QWidget::mouseReleaseEvent(e);
}
void PainterCloudView::wheelEvent(QWheelEvent* e) {
    if (!controller_->wheel(e)) QWidget::wheelEvent(e);
}
void PainterCloudView::keyPressEvent(QKeyEvent* e) {
    if (!controller_->key(e)) QWidget::keyPressEvent(e);
}

// --------------------------------------------------------------- OpenGL path

GlCloudView::GlCloudView(ViewController* controller, QWidget* parent)
    : QOpenGLWidget(parent), controller_(controller) {
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(160, 120);
    connect(controller_, &ViewController::changed, this, qOverload<>(&QWidget::update));
}

// Buffers and shaders can only be freed with their context current, and this must happen before
// the base class destroys it. Without a valid context none were made.
GlCloudView::~GlCloudView() {
    if (!isValid()) return;
    makeCurrent();
    positions_.destroy();
    colours_.destroy();
    program_.removeAllShaders();
    doneCurrent();
}

void GlCloudView::setCloud(std::shared_ptr<const ViewCloud> cloud) {
    cloud_ = std::move(cloud);
    // The context need not be current here, so the copy to the buffers waits for paintGL.
    dirty_ = true;
    update();
}

void GlCloudView::initializeGL() {
    // Has to come before any gl call of this class, as it resolves the function pointers.
    initializeOpenGLFunctions();
    const bool built = program_.addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader) &&
                       program_.addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader) &&
                       program_.link();
    // The chain stops at the first step that fails, and the log tells why. ready_ then stays false
    // and paintGL only clears the background.
    if (!built) {
        emit unusable(program_.log());
        return;
    }
    positions_.create();
    colours_.create();
    ready_ = true;
    // New buffers are empty, so a cloud set before the context existed is uploaded at the first
    // frame.
    dirty_ = true;
}

// Needs a current context. The count is reset before the early return, so taking the cloud away
// leaves nothing to draw.
void GlCloudView::upload() {
    dirty_ = false;
    uploaded_ = 0;
    if (!cloud_ || cloud_->shown() == 0) return;
    const std::size_t n = cloud_->shown();
    positions_.bind();
    // Three floats, 12 bytes a point, and 4 more for the colour: 1,000,000 points take 12 MB and 4
    // MB.
    positions_.allocate(cloud_->xyz.data(), static_cast<int>(n * 3 * sizeof(float)));
    colours_.bind();
    colours_.allocate(cloud_->colours.data(), static_cast<int>(n * sizeof(std::uint32_t)));
    colours_.release();
    uploaded_ = n;
}

void GlCloudView::paintGL() {
    // One painter for the frame: the points as native drawing, then the legend,
    // so that the painter's idea of the OpenGL state stays right frame after frame.
    QPainter painter(this);
    painter.beginNativePainting();
    const QColor background = QColor::fromRgba(kBackground);
    glClearColor(background.redF(), background.greenF(), background.blueF(), 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (ready_) {
        if (dirty_) upload();
        // Based on what the buffers hold, not on the cloud's own count.
        const std::size_t count = controller_->drawCount(uploaded_);
        if (count > 0) {
            QElapsedTimer timer;
            timer.start();
            const float aspect = height() > 0 ? static_cast<float>(width()) / height() : 1.0f;
            const Mat4 m = controller_->camera().viewProjection(aspect);
            glEnable(GL_DEPTH_TEST);
            // Without this desktop OpenGL ignores the shader's gl_PointSize.
            glEnable(kProgramPointSize);
            program_.bind();
            // QMatrix4x4 reads its 16 values row by row while Mat4 is stored by column, so the
            // matrix comes in transposed and is turned back.
            program_.setUniformValue("viewProjection", QMatrix4x4(m.data()).transposed());
            program_.setUniformValue("pointSize",
                                     static_cast<GLfloat>(controller_->pointSize() * devicePixelRatioF()));
            const int position = program_.attributeLocation("position");
            const int colour = program_.attributeLocation("colour");
            // An attribute pointer refers to the buffer bound when it is set, so each bind has to
            // precede its own pointer call.
            positions_.bind();
            program_.enableAttributeArray(position);
            program_.setAttributeBuffer(position, GL_FLOAT, 0, 3);
            colours_.bind();
            program_.enableAttributeArray(colour);
            // Four normalised bytes a point: 0 ... 255 reach the shader as 0 ... 1. The null
            // pointer is offset 0 in the bound buffer.
            glVertexAttribPointer(static_cast<GLuint>(colour), 4, GL_UNSIGNED_BYTE, GL_TRUE, 0, nullptr);
            glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(count));
            program_.disableAttributeArray(position);
            program_.disableAttributeArray(colour);
            colours_.release();
            program_.release();
            // The legend is painted in the same context afterwards, so the state set for the
            // points is undone here.
            glDisable(kProgramPointSize);
            glDisable(GL_DEPTH_TEST);
            glFinish();  // the widget reads the frame back at once anyway; this makes the time true
            controller_->frameDrawn(count, static_cast<double>(timer.nsecsElapsed()) / 1e6);
        }
    }
    painter.endNativePainting();
    if (cloud_ && cloud_->colourBy == ColourBy::Elevation) drawLegend(painter, rect(), *cloud_);
}

void GlCloudView::resizeGL(int w, int h) {
    if (h > 0) controller_->setViewAspect(static_cast<float>(w) / h);
}

void GlCloudView::mousePressEvent(QMouseEvent* e) {
    if (!controller_->mousePress(e)) QOpenGLWidget::mousePressEvent(e);
}
void GlCloudView::mouseMoveEvent(QMouseEvent* e) {
    if (!controller_->mouseMove(e, height())) QOpenGLWidget::mouseMoveEvent(e);
}
void GlCloudView::mouseReleaseEvent(QMouseEvent* e) {
    if (!controller_->mouseRelease(e)) QOpenGLWidget::mouseReleaseEvent(e);
}
void GlCloudView::wheelEvent(QWheelEvent* e) {
    if (!controller_->wheel(e)) QOpenGLWidget::wheelEvent(e);
}
void GlCloudView::keyPressEvent(QKeyEvent* e) {
    if (!controller_->key(e)) QOpenGLWidget::keyPressEvent(e);
}

}  // namespace quillet::viewer
