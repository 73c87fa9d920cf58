#include "framework/ui/Theme.h"

#include <algorithm>
#include <cmath>

namespace {

// CIELAB under D65. The scheme takes the seed's hue and builds each role at a
// fixed tone (L*) and chroma, the way a Material 3 tonal palette does, but in
// CIELAB rather than CAM16: close enough for a light theme, and far simpler.
struct Lab {
  double l, a, b;
};

double toLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double fromLinear(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }
double labF(double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; }
double labFInverse(double t) { return t * t * t > 216.0 / 24389 ? t * t * t : (116 * t - 16) / (24389.0 / 27); }

constexpr double whiteX = 0.95047, whiteY = 1.0, whiteZ = 1.08883;

Lab toLab(const QColor& colour) {
  const double r = toLinear(colour.redF()), g = toLinear(colour.greenF()), b = toLinear(colour.blueF());
  const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / whiteX;
  const double y = (0.2126 * r + 0.7152 * g + 0.0722 * b) / whiteY;
  const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / whiteZ;
  return {116 * labF(y) - 16, 500 * (labF(x) - labF(y)), 200 * (labF(y) - labF(z))};
}

// The sRGB colour at tone `l`, chroma `c` and hue `h` (radians); the chroma
// is lowered until the colour fits into sRGB.
QColor fromLch(double l, double chroma, double h) {
  for (int step = 0; chroma - 0.5 * step >= 0; ++step) {
    const double c = chroma - 0.5 * step;
    const double fy = (l + 16) / 116;
    const double fx = fy + c * std::cos(h) / 500;
    const double fz = fy - c * std::sin(h) / 200;
    const double x = labFInverse(fx) * whiteX, y = labFInverse(fy) * whiteY, z = labFInverse(fz) * whiteZ;
    const double r = 3.2406 * x - 1.5372 * y - 0.4986 * z;
    const double g = -0.9689 * x + 1.8758 * y + 0.0415 * z;
    const double b = 0.0557 * x - 0.2040 * y + 1.0570 * z;
    const double eps = 1e-4;
    if (r >= -eps && r <= 1 + eps && g >= -eps && g <= 1 + eps && b >= -eps && b <= 1 + eps) {
      auto channel = [](double v) { return std::clamp(fromLinear(std::clamp(v, 0.0, 1.0)), 0.0, 1.0); };
      return QColor::fromRgbF(static_cast<float>(channel(r)), static_cast<float>(channel(g)),
                              static_cast<float>(channel(b)));
    }
  }
  return QColor::fromRgbF(static_cast<float>(l / 100), static_cast<float>(l / 100), static_cast<float>(l / 100));
}

}  // namespace

Theme Theme::fromSeed(QColor seed) {
  const Lab lab = toLab(seed);
  const double hue = std::atan2(lab.b, lab.a);
  Theme theme;
  theme.primary = fromLch(40, 60, hue);
  theme.onPrimary = QColor(Qt::white);
  theme.inversePrimary = fromLch(80, 36, hue);  // tone 80 of the primary palette
  theme.surface = fromLch(98, 2, hue);
  theme.onSurface = fromLch(10, 4, hue);
  theme.surfaceContainer = fromLch(94, 5, hue);
  theme.outline = fromLch(50, 6, hue);
  return theme;
}

QPalette Theme::palette() const {
  QPalette palette;
  palette.setColor(QPalette::Window, surface);
  palette.setColor(QPalette::WindowText, onSurface);
  palette.setColor(QPalette::Base, surface);
  palette.setColor(QPalette::AlternateBase, surfaceContainer);
  palette.setColor(QPalette::Text, onSurface);
  palette.setColor(QPalette::Button, surfaceContainer);
  palette.setColor(QPalette::ButtonText, primary);
  palette.setColor(QPalette::Highlight, primary);
  palette.setColor(QPalette::HighlightedText, onPrimary);
  palette.setColor(QPalette::PlaceholderText, outline);
  palette.setColor(QPalette::Mid, outline);
  palette.setColor(QPalette::ToolTipBase, surfaceContainer);
  palette.setColor(QPalette::ToolTipText, onSurface);
  return palette;
}
