// The two ways of drawing a cloud: an OpenGL widget where a context can be
// made, and a QPainter widget (through the software raster) where it cannot.
// Both take their camera and point size from one ViewController, forward the
// user's input to it, and draw the elevation legend over the points.
#pragma once

#include <QImage>
#include <QOpenGLBuffer>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>
#include <QWidget>
#include <memory>

#include "point_raster.h"
#include "view_cloud.h"
#include "view_controller.h"

class QPainter;

namespace quillet::viewer {

inline constexpr std::uint32_t kBackground = 0xff16181du;

// The legend: the colour ramp as a bar at the right edge with the
// elevations of its ends and middle.
void drawLegend(QPainter& painter, const QRect& area, const ViewCloud& cloud);

class CloudView {
public:
    virtual ~CloudView() = default;
    virtual QWidget* widget() = 0;
    virtual void setCloud(std::shared_ptr<const ViewCloud> cloud) = 0;
    // The frame as it is drawn now, legend included.
    virtual QImage frameImage() = 0;
    // "OpenGL" or "software".
    virtual QString pathName() const = 0;
};

// What OpenGL this process has: whether it can make a current OpenGL 2.0 (or
// later) context, which the offscreen platform cannot, and whether that
// context is drawn by the processor (Mesa's llvmpipe, softpipe, swrast).
struct OpenGlProbe {
    bool available = false;
    bool softwareRenderer = false;
    QString renderer;
};
OpenGlProbe probeOpenGl();
inline bool openGlAvailable() { return probeOpenGl().available; }

class PainterCloudView : public QWidget, public CloudView {
    Q_OBJECT
public:
    explicit PainterCloudView(ViewController* controller, QWidget* parent = nullptr);
    QWidget* widget() override { return this; }
    void setCloud(std::shared_ptr<const ViewCloud> cloud) override;
    QImage frameImage() override;
    QString pathName() const override { return QStringLiteral("software"); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ViewController* controller_;
    std::shared_ptr<const ViewCloud> cloud_;
    PointRaster raster_;
    QImage image_;
};

class GlCloudView : public QOpenGLWidget, public CloudView, protected QOpenGLFunctions {
    Q_OBJECT
public:
    explicit GlCloudView(ViewController* controller, QWidget* parent = nullptr);
    ~GlCloudView() override;
    QWidget* widget() override { return this; }
    void setCloud(std::shared_ptr<const ViewCloud> cloud) override;
    QImage frameImage() override { return grabFramebuffer(); }
    QString pathName() const override { return QStringLiteral("OpenGL"); }

signals:
    // The context works but cannot draw points (no shaders): use the other path.
    void unusable(const QString& why);

protected:
    void initializeGL() override;
    void paintGL() override;
    void resizeGL(int w, int h) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void upload();

    ViewController* controller_;
    std::shared_ptr<const ViewCloud> cloud_;
    bool dirty_ = false;  // the cloud changed since the last upload
    bool ready_ = false;
    QOpenGLShaderProgram program_;
    QOpenGLBuffer positions_{QOpenGLBuffer::VertexBuffer};
    QOpenGLBuffer colours_{QOpenGLBuffer::VertexBuffer};
    std::size_t uploaded_ = 0;
};

}  // namespace quillet::viewer
