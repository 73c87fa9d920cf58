/*
 * Builds the push button and the labelled check box, and runs their callbacks through
 * platform::guarded. On the button, a press stores the bound action and the click that follows
 * runs that copy, by mouse or key. On the check box, a click leaves the shown state alone and
 * passes its opposite to the callback; the tick moves only through setChecked(), which setValue()
 * calls.
 */
#include "framework/ui/ZelUI.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>

#include "platform/errors/ErrorHandler.h"

namespace {

// A check box that never changes its own state: its owner decides.
class ControlledCheckBox final : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  // Qt calls this on a click before it emits clicked; as it does nothing, isChecked() still gives
  // the old state in the clicked handler.
  void nextCheckState() override {}
  // Enter and Return toggle it, as Space does.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      click();
      return;
    }
    QCheckBox::keyPressEvent(event);
  }
};

}  // namespace

ZelPushButton::ZelPushButton(const QString& label, std::function<void()> action, QWidget* parent)
    : QPushButton(label, parent), action_(std::move(action)) {
  QFont font = this->font();
  font.setPixelSize(20);
  setFont(font);
  setAutoDefault(false);
  setMinimumHeight(44);
  // Comes after setFont(), since the minimum width is measured with the current font.
  setLabel(label);
  setFocusPolicy(Qt::TabFocus);
  QObject::connect(this, &QPushButton::pressed, this, [this] { pressedAction_ = action_; });
  QObject::connect(this, &QPushButton::clicked, this, [this] { run(); });
}

void ZelPushButton::setLabel(const QString& label) {
  // The constructor has already set this text, so the width test is what lets its call through to
  // set the minimum width.
  if (label == text() && minimumWidth() > 0) return;
  setText(label);
  setMinimumWidth(QPushButton::sizeHint().width() + 24);
}

void ZelPushButton::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    click();
    return;
  }
  QPushButton::keyPressEvent(event);
}

void ZelPushButton::run() {
  // The stored action is emptied before it runs, so it serves one click; without one, the current
  // action runs.
  std::function<void()> action = pressedAction_ ? std::exchange(pressedAction_, {}) : action_;
  if (action) platform::guarded(action);
}

ZelCheckGroup::ZelCheckGroup(bool value, std::function<void(bool)> onChanged, QWidget* parent)
    : QWidget(parent), box_(new ControlledCheckBox(this)), onChanged_(std::move(onChanged)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(box_);
  layout->addWidget(new QLabel(label, this));
  box_->setAccessibleName(label);  // the label beside it is a widget of its own
  box_->setTristate(false);
  box_->setChecked(value);
  // Qt does not emit clicked for setChecked(), so setValue() never calls back into onChanged_.
  QObject::connect(box_, &QCheckBox::clicked, this, [this] {
    const bool next = !box_->isChecked();
    if (onChanged_) platform::guarded([&] { onChanged_(next); });
  });
}

void ZelCheckGroup::setValue(bool value) { box_->setChecked(value); }

bool ZelCheckGroup::value() const { return box_->isChecked(); }

ZelPushButton* ZelButton(const QString& label, std::function<void()> action, QWidget* parent) {
  return new ZelPushButton(label, std::move(action), parent);
}

ZelCheckGroup* ZelChekBox(bool value, std::function<void(bool)> onChanged, QWidget* parent) {
  return new ZelCheckGroup(value, std::move(onChanged), parent);
}
