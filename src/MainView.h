#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "model/DeviceModel.h"
#include "platform/ble/BleCentral.h"

class HomeView;
class MainView;

// The application frame: title, theme and locale, showing the home screen.
class MainViewFrame final : public QWidget {
 public:
  static inline const QString title = QStringLiteral("Kavrel Connect");

  MainViewFrame(MainView& root, QWidget* parent);
  HomeView* home() const { return home_; }

 private:
  HomeView* home_;
};

// The root view: owns the one device model of the run, built the first time
// a screen asks for it, and shows the frame.
class MainView final : public QWidget {
 public:
  using CentralFactory = std::function<std::shared_ptr<platform::BleCentral>()>;

  explicit MainView(CentralFactory openCentral, QWidget* parent = nullptr);
  // The screens go before the model they observe.
  ~MainView() override { delete frame_; }

  DeviceModel& model();
  MainViewFrame* frame() const { return frame_; }

 private:
  CentralFactory openCentral_;
  std::unique_ptr<DeviceModel> model_;
  MainViewFrame* frame_ = nullptr;
};
