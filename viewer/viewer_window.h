// The viewer's window: the cloud view in the middle, a tool bar with the
// view presets and the point size, and a status bar with the file name, the
// points shown of the points in the file, the bounds and the point spacing.
#pragma once

#include <QMainWindow>
#include <memory>

#include "cloud_view.h"
#include "view_cloud.h"
#include "view_controller.h"
#include "viewer_options.h"

class QLabel;
class QSpinBox;

namespace quillet::viewer {

class ViewerWindow : public QMainWindow {
    Q_OBJECT
public:
    // draw: which drawing path to take (OpenGl falls back to the other one
    // where no context can be made).
    explicit ViewerWindow(DrawPath draw, QWidget* parent = nullptr);

    void setCloud(std::shared_ptr<const ViewCloud> cloud);
    CloudView* view() { return view_; }
    ViewController* controller() { return controller_; }
    // The texts of the status bar, in order.
    QStringList statusTexts() const;
    // Saves the view as it is drawn now, legend included, as an image file
    // (its type from the extension, PNG when there is none); false on failure.
    bool saveSnapshot(const QString& path);
    // Ctrl+S: asks where to save the view, and saves it.
    void saveSnapshotAs();

private:
    void useView(CloudView* view);

    ViewController* controller_;
    CloudView* view_ = nullptr;
    std::shared_ptr<const ViewCloud> cloud_;
    QLabel* file_;
    QLabel* points_;
    QLabel* bounds_;
    QLabel* spacing_;
    QLabel* path_;
    QSpinBox* pointSize_;
};

}  // namespace quillet::viewer
