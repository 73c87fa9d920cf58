#include "MainView.h"

#include <QLocale>
#include <QVBoxLayout>

#include "framework/ui/Theme.h"
#include "view/HomeView.h"

MainViewFrame::MainViewFrame(LazyProvider<DeviceModel>& models, QWidget* parent) : QWidget(parent) {
  const Theme theme = Theme::fromSeed(QColor::fromRgba(Theme::seed));
  setPalette(theme.palette());
  setAutoFillBackground(true);
  setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  window()->setWindowTitle(title);

  home_ = new HomeView(theme, models.get(), this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(home_);
}

MainView::MainView(CentralFactory openCentral, QWidget* parent)
    : QWidget(parent),
      models_([openCentral = std::move(openCentral)] { return std::make_unique<DeviceModel>(openCentral()); }) {
  frame_ = new MainViewFrame(models_, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(frame_);
  resize(1280, 720);
}
