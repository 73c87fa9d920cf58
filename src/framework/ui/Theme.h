#pragma once

#include <QColor>
#include <QPalette>

// The application's one light theme, generated from a seed colour.
struct Theme {
  static constexpr QRgb seed = 0xFF673AB7;

  QColor primary;
  QColor onPrimary;
  QColor inversePrimary;
  QColor surface;
  QColor onSurface;
  QColor surfaceContainer;
  QColor outline;

  static Theme fromSeed(QColor seed);
  QPalette palette() const;
};
