/*
 * Builds the main window and connects its tool bar, status bar and cloud view to one
 * ViewController. The constructor creates the labels first, then picks a drawing path and installs
 * the view through useView, which is also how a failing OpenGL view is replaced later. setCloud
 * keeps a shared pointer to the cloud, fills the labels, frames the camera and passes the cloud on
 * to the view. Because the window holds the cloud and the controller holds the camera, a
 * replacement view can take over both.
 */
#include "viewer_window.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageWriter>
#include <QLabel>
#include <QMessageBox>
#include <QSpinBox>
#include <QStandardPaths>
#include <QStatusBar>
#include <QToolBar>

namespace quillet::viewer {

namespace {

// Half the box size along each axis, for example 150 for x from 500000 to 500300. The difference
// is taken before narrowing to float, so large map coordinates cancel out before digits are lost.
Vec3 halfExtent(const ViewCloud& cloud) {
    return Vec3{static_cast<float>((cloud.max[0] - cloud.min[0]) / 2),
                static_cast<float>((cloud.max[1] - cloud.min[1]) / 2),
                static_cast<float>((cloud.max[2] - cloud.min[2]) / 2)};
}

}  // namespace

ViewerWindow::ViewerWindow(DrawPath draw, QWidget* parent)
    : QMainWindow(parent), controller_(new ViewController(this)) {
    setWindowTitle(QStringLiteral("orvisel"));
    resize(1100, 760);

    QToolBar* bar = addToolBar(QStringLiteral("View"));
    bar->setMovable(false);
    // The slot parameter is auto so that a pointer to any ViewController slot can be passed; the
    // receiver is fixed to controller_, which is why the save action below is set up separately.
    auto addAction = [&](const QString& text, const QString& key, const QString& tip, auto slot) {
        QAction* action = bar->addAction(text);
        action->setShortcut(QKeySequence(key));
        action->setToolTip(tip + " (" + key + ")");
        connect(action, &QAction::triggered, controller_, slot);
    };
    addAction(QStringLiteral("Reset"), QStringLiteral("R"), QStringLiteral("Back to the first view"),
              &ViewController::reset);
    addAction(QStringLiteral("Top"), QStringLiteral("T"), QStringLiteral("Look straight down"),
              &ViewController::topView);
    addAction(QStringLiteral("Side"), QStringLiteral("S"), QStringLiteral("Look from the south"),
              &ViewController::sideView);
    addAction(QStringLiteral("Perspective"), QStringLiteral("P"),
              QStringLiteral("Look from above at an angle"), &ViewController::perspectiveView);
    QAction* save = bar->addAction(QStringLiteral("Save image"));
    save->setShortcut(QKeySequence::Save);
    save->setToolTip(QStringLiteral("Save the view as a PNG image (") +
                     QKeySequence(QKeySequence::Save).toString(QKeySequence::NativeText) + ")");
    connect(save, &QAction::triggered, this, &ViewerWindow::saveSnapshotAs);
    bar->addSeparator();
    bar->addWidget(new QLabel(QStringLiteral(" Point size "), bar));
    pointSize_ = new QSpinBox(bar);
    pointSize_->setRange(1, 10);
    // Set before the signals are connected, so taking over the initial size does not call back
    // into the controller.
    pointSize_->setValue(controller_->pointSize());
    pointSize_->setToolTip(QStringLiteral("Size of a point in pixels (+ and -)"));
    // Takes the focus on a click only, not by Tab or the wheel, so that keys keep going to the
    // view.
    pointSize_->setFocusPolicy(Qt::ClickFocus);
    bar->addWidget(pointSize_);
    // The two connections form a circle that ends by itself: QSpinBox emits valueChanged only when
    // the value differs, so a size echoed back by the controller goes no further.
    connect(pointSize_, qOverload<int>(&QSpinBox::valueChanged), controller_, &ViewController::setPointSize);
    connect(controller_, &ViewController::pointSizeChanged, pointSize_, &QSpinBox::setValue);

    file_ = new QLabel(this);
    points_ = new QLabel(this);
    bounds_ = new QLabel(this);
    spacing_ = new QLabel(this);
    path_ = new QLabel(this);
    for (QLabel* label : {file_, points_, spacing_, bounds_, path_}) {
        label->setContentsMargins(6, 0, 6, 0);
        statusBar()->addPermanentWidget(label);
    }
    statusBar()->setSizeGripEnabled(true);

    // With Software asked for, OpenGL is not probed at all.
    const OpenGlProbe gl = draw == DrawPath::Software ? OpenGlProbe{} : probeOpenGl();
    path_->setToolTip(gl.renderer.isEmpty() ? QStringLiteral("no OpenGL")
                                            : QStringLiteral("OpenGL: ") + gl.renderer);
    // An explicit OpenGl accepts a software renderer as well, while Automatic takes OpenGL only on
    // a hardware one. Without a usable context both end with the painter view.
    if (gl.available && (draw == DrawPath::OpenGl || !gl.softwareRenderer)) {
        auto* gl = new GlCloudView(controller_, this);
        // Connected before useView so that a failure reported while the view is being installed is
        // not missed. The swap is queued because it deletes the view that is emitting this signal,
        // which must first return from its own code.
        connect(gl, &GlCloudView::unusable, this, [this](const QString&) {
            // The context works but cannot draw: fall back for good.
            QMetaObject::invokeMethod(
                this, [this] { useView(new PainterCloudView(controller_, this)); }, Qt::QueuedConnection);
        });
        useView(gl);
    } else {
        useView(new PainterCloudView(controller_, this));
    }
}

// Needs path_ to exist, so the constructor calls it after making the labels. The window owns the
// view from here on.
void ViewerWindow::useView(CloudView* view) {
    view_ = view;
    setCentralWidget(view->widget());  // deletes the previous view
    view->widget()->setFocus();
    path_->setText(view->pathName());
    // Empty during construction, when setCloud delivers the cloud later; set when a fallback view
    // replaces one that already had it.
    if (cloud_) view_->setCloud(cloud_);
}

// A null cloud is stored, but the labels and the view are left as they are.
void ViewerWindow::setCloud(std::shared_ptr<const ViewCloud> cloud) {
    cloud_ = std::move(cloud);
    if (!cloud_) return;
    setWindowTitle(QString::fromStdString(cloud_->fileName) + QStringLiteral(" - orvisel"));
    file_->setText(QString::fromStdString(cloud_->fileName));
    points_->setText(QString::fromStdString(groupedNumber(static_cast<std::int64_t>(cloud_->shown())) +
                                            " of " + groupedNumber(cloud_->pointsInFile) + " points"));
    bounds_->setText(QString::fromStdString(boundsText(*cloud_)));
    bounds_->setToolTip(bounds_->text());
    spacing_->setText(QString::fromStdString(spacingText(cloud_->spacing)));
    // The camera is framed for the new extent before the view receives the points.
    controller_->frame(halfExtent(*cloud_));
    view_->setCloud(cloud_);
}

QStringList ViewerWindow::statusTexts() const {
    return {file_->text(), points_->text(), bounds_->text(), spacing_->text(), path_->text()};
}

bool ViewerWindow::saveSnapshot(const QString& path) {
    const QImage frame = view_->frameImage();
    if (frame.isNull()) return false;
    // With an empty format QImageWriter goes by the file's extension. A name without one, such as
    // "view", is written as PNG under that same name.
    const QByteArray format = QFileInfo(path).suffix().isEmpty() ? QByteArray("png") : QByteArray();
    QImageWriter writer(path, format);
    return writer.write(frame);
}

void ViewerWindow::saveSnapshotAs() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // The pictures folder may be reported without existing on disk, so the home folder stands in
    // then.
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    // Only the last extension is dropped: "tile.01.las" suggests "tile.01.png".
    const QString base = cloud_ ? QFileInfo(QString::fromStdString(cloud_->fileName)).completeBaseName()
                                : QStringLiteral("orvisel");
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save the view"),
                                                      QDir(folder).filePath(base + QStringLiteral(".png")),
                                                      QStringLiteral("PNG images (*.png)"));
    // An empty path means the dialog was cancelled, which is no error.
    if (path.isEmpty()) return;
    if (!saveSnapshot(path))
        QMessageBox::warning(this, QStringLiteral("orvisel"),
                             QStringLiteral("The image cannot be written: ") + path);
}

}  // namespace quillet::viewer
