#include "viewer_window.h"

#include <QAction>
#include <QLabel>
#include <QSpinBox>
#include <QStatusBar>
#include <QToolBar>

namespace quillet::viewer {

namespace {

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
    addAction(QStringLiteral("Perspective"), QStringLiteral("P"), QStringLiteral("Look from above at an angle"),
              &ViewController::perspectiveView);
    bar->addSeparator();
    bar->addWidget(new QLabel(QStringLiteral(" Point size "), bar));
    pointSize_ = new QSpinBox(bar);
    pointSize_->setRange(1, 10);
    pointSize_->setValue(controller_->pointSize());
    pointSize_->setToolTip(QStringLiteral("Size of a point in pixels (+ and -)"));
    pointSize_->setFocusPolicy(Qt::ClickFocus);
    bar->addWidget(pointSize_);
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

    const OpenGlProbe gl = draw == DrawPath::Software ? OpenGlProbe{} : probeOpenGl();
    path_->setToolTip(gl.renderer.isEmpty() ? QStringLiteral("no OpenGL") : QStringLiteral("OpenGL: ") + gl.renderer);
    if (gl.available && (draw == DrawPath::OpenGl || !gl.softwareRenderer)) {
        auto* gl = new GlCloudView(controller_, this);
        connect(gl, &GlCloudView::unusable, this, [this](const QString&) {
            // The context works but cannot draw: fall back for good.
            QMetaObject::invokeMethod(this, [this] { useView(new PainterCloudView(controller_, this)); },
                                      Qt::QueuedConnection);
        });
        useView(gl);
    } else {
        useView(new PainterCloudView(controller_, this));
    }
}

void ViewerWindow::useView(CloudView* view) {
    view_ = view;
    setCentralWidget(view->widget());  // deletes the previous view
    view->widget()->setFocus();
    path_->setText(view->pathName());
    if (cloud_) view_->setCloud(cloud_);
}

void ViewerWindow::setCloud(std::shared_ptr<const ViewCloud> cloud) {
    cloud_ = std::move(cloud);
    if (!cloud_) return;
    setWindowTitle(QString::fromStdString(cloud_->fileName) + QStringLiteral(" - orvisel"));
    file_->setText(QString::fromStdString(cloud_->fileName));
    points_->setText(QString::fromStdString(groupedNumber(static_cast<std::int64_t>(cloud_->shown())) + " of " +
                                            groupedNumber(cloud_->pointsInFile) + " points"));
    bounds_->setText(QString::fromStdString(boundsText(*cloud_)));
    bounds_->setToolTip(bounds_->text());
    spacing_->setText(QString::fromStdString(spacingText(cloud_->spacing)));
    controller_->frame(halfExtent(*cloud_));
    view_->setCloud(cloud_);
}

QStringList ViewerWindow::statusTexts() const {
    return {file_->text(), points_->text(), bounds_->text(), spacing_->text(), path_->text()};
}

}  // namespace quillet::viewer
