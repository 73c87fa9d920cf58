/*
 * Builds the window from the outside in: the root creates the frame, and the frame creates the
 * home screen on the root's model.
 */
#include "MainView.h"

#include <QLocale>
#include <QVBoxLayout>

#include "framework/ui/Theme.h"
#include "view/HomeView.h"

MainViewFrame::MainViewFrame(MainView& root, QWidget* parent) : QWidget(parent) {
  const Theme theme = Theme::fromSeed(QColor::fromRgba(Theme::seed));
  setPalette(theme.palette());
  setAutoFillBackground(true);
  setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  window()->setWindowTitle(title);

  home_ = new HomeView(theme, root.model(), this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(home_);
}

MainView::MainView(CentralFactory openCentral, QWidget* parent)
    : QWidget(parent), openCentral_(std::move(openCentral)) {
  // The frame's constructor already calls model(), so the factory runs here. openCentral_ must be
  // set before this line.
  frame_ = new MainViewFrame(*this, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(frame_);
  resize(1280, 720);
}

DeviceModel& MainView::model() {
  if (!model_) model_ = std::make_unique<DeviceModel>(openCentral_());
  return *model_;
}
