#pragma once

#include <QCheckBox>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>

// The two control builders from which the panels make every push button and
// their one check box.

// A raised push button whose action can be rebound when its row is redrawn.
// A click runs the action that was bound when the button went down, so a
// redraw between press and release cannot redirect the click to another record.
class ZelPushButton final : public QPushButton {
 public:
  explicit ZelPushButton(const QString& label, std::function<void()> action, QWidget* parent = nullptr);
  void setAction(std::function<void()> action) { action_ = std::move(action); }
  // Changes the label; the button stays wide enough for it.
  void setLabel(const QString& label);

 protected:
  // Enter and Return press it, as Space does.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void run();

  std::function<void()> action_;
  std::function<void()> pressedAction_;
};

// A two-state check box followed by its fixed label, controlled by its
// caller: a toggle reports the opposite of the shown state and changes
// nothing on screen until the caller sets the new value.
class ZelCheckGroup final : public QWidget {
 public:
  static inline const QString label = QStringLiteral("자동상태체크");

  ZelCheckGroup(bool value, std::function<void(bool)> onChanged, QWidget* parent = nullptr);
  void setValue(bool value);
  bool value() const;
  QCheckBox* box() const { return box_; }

 private:
  QCheckBox* box_;
  std::function<void(bool)> onChanged_;
};

ZelPushButton* ZelButton(const QString& label, std::function<void()> action, QWidget* parent = nullptr);
ZelCheckGroup* ZelChekBox(bool value, std::function<void(bool)> onChanged, QWidget* parent = nullptr);
