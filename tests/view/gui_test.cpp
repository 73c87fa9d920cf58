/*
 * Drives the real main window with mouse and key events against a fake radio and a virtual clock,
 * then checks what the widgets show, what the model holds and which requests reached the radio.
 * Data runs from an advertisement or a click into the model, and from there to the widgets at the
 * next scheduled redraw. That redraw waits for virtual time, so a test has to call nextFrame()
 * between changing the model and reading the rows. Checks placed before that call are deliberate:
 * they look at the stale widgets. Rows are addressed by their place among the tiles in view, not
 * by device.
 */
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include "ConsoleCapture.h"
#include "FakeBleCentral.h"
#include "MainView.h"
#include "QtPrinters.h"
#include "VirtualClock.h"
#include "framework/ui/RedrawScheduler.h"
#include "framework/ui/ZelUI.h"
#include "view/HomeView.h"
#include "view/home/ConnectDeviceView.h"
#include "view/home/DeviceRow.h"
#include "view/home/ScanDeviceView.h"

#include <gtest/gtest.h>

namespace {

using Kind = FakeBleCentral::Kind;
using platform::ConnectionState;

// The order of the members matters, because they are initialised from top to bottom and destroyed
// in reverse. The clock is installed and the fake radio exists before the window is built, and the
// model and view pointers are taken out of that finished window. At the end the window goes first,
// while its radio and clock are still there.
class GuiTest : public ::testing::Test {
 protected:
  platform::VirtualClock clock;
  platform::ScopedClock installedClock{clock};
  ConsoleCapture console;
  std::shared_ptr<FakeBleCentral> ble = std::make_shared<FakeBleCentral>();
  MainView view{[this] { return ble; }};
  DeviceModel& model = view.model();
  HomeView* home = view.frame()->home();
  ScanDeviceView* scanView = home->scanView();
  ConnectDeviceView* connectView = home->connectView();

  void SetUp() override {
    view.resize(1000, 700);
    view.show();
    // A fatal failure in SetUp keeps the test body from running, so no test sends clicks to a
    // window that was not shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  }

  // Lets the scheduled redraw of the next frame happen, in virtual time, and
  // the widgets take in what it changed.
  void nextFrame() {
    // Two frame lengths rather than one, so that a redraw scheduled for the next frame is due
    // wherever in the frame the clock stands. The redraw may post events and deleteLater() calls;
    // the latter need their own pass, since a plain sendPostedEvents() outside an event loop
    // leaves deferred deletes waiting.
    clock.advance(std::chrono::milliseconds(2 * RedrawScheduler::frameMs));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

  // The event is delivered inside the call, so the effects of a press on the model can be checked
  // on the next line, without a turn of the event loop.
  static void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }

  // The index counts tiles in view from the top. It equals the index in the model's list just
  // while the list is scrolled to its start and redrawn.
  RowTile* scanRow(int i) { return scanView->list()->visibleTiles().at(static_cast<std::size_t>(i)); }
  RowTile* connectRow(int i) { return connectView->list()->visibleTiles().at(static_cast<std::size_t>(i)); }
  ZelPushButton* commandButton(const QString& label) {
    for (ZelPushButton* button : connectView->commandButtons()) {
      if (button->text() == label) return button;
    }
    // ADD_FAILURE is used because gtest's ASSERT macros work only in functions that return void.
    // It marks the test as failed, and the caller gets null.
    ADD_FAILURE() << "no button " << label.toStdString();
    return nullptr;
  }
};

TEST_F(GuiTest, CheckBoxAsksForTheOppositeAndShowsTheModelOnly) {
  QCheckBox* box = scanView->checkBox()->box();
  EXPECT_FALSE(box->isChecked());

  click(box);
  EXPECT_TRUE(model.isAutoStateCheck);
  EXPECT_EQ(ble->requestsOf(Kind::StartScan).size(), 1u);
  // Virtual time stands still between the click and nextFrame(), so this sees the box before any
  // redraw. The model has changed by now and the scan request has gone out.
  EXPECT_FALSE(box->isChecked()) << "the tick follows the model's redraw, not the click";
  nextFrame();
  EXPECT_TRUE(box->isChecked());

  click(box);
  EXPECT_FALSE(model.isAutoStateCheck);
  EXPECT_EQ(ble->requestsOf(Kind::StopScan).size(), 1u);
  nextFrame();
  EXPECT_FALSE(box->isChecked());
}

TEST_F(GuiTest, ScanRowsShowNameRssiAndAddTheirOwnRecord) {
  ble->advertise("Kavrel A", "A", -67);
  ble->advertise("Kavrel B", "B", -50);
  // Address A is heard twice, so it stays one record: the signal strength moves from -67 to -70
  // while the name from the first result is kept. Two rows are expected for three advertisements.
  ble->advertise("", "A", -70);  // a nameless later result keeps the name
  nextFrame();
  ASSERT_EQ(scanView->list()->visibleTiles().size(), 2u);
  EXPECT_EQ(scanRow(0)->title(), "Kavrel A");
  EXPECT_EQ(scanRow(0)->subtitle(), "Rssi : -70");
  EXPECT_EQ(scanRow(1)->subtitle(), "Rssi : -50");

  // The record is held by pointer so that the check below can tell sharing from copying: the
  // connection list must contain the very object the scan row shows, not an equal one.
  const ZelBleDevicePtr shown = model.scanDevices()[1];
  click(scanRow(1)->buttons().at(0));
  ASSERT_EQ(model.connectDevices().size(), 1u);
  EXPECT_EQ(model.connectDevices()[0], shown);
  click(scanRow(1)->buttons().at(0));
  EXPECT_EQ(model.connectDevices().size(), 1u) << "a second add of the same device changes nothing";
  EXPECT_TRUE(scanRow(1)->buttons().at(0)->isEnabled());
}

TEST_F(GuiTest, RadioTextIsShownAsPlainTextAndEmptyNamesAsNA) {
  auto rich = std::make_shared<ZelBleDevice>("<b>Kavrel</b>", "<i>id</i>", "-1");
  auto nameless = std::make_shared<ZelBleDevice>("", "", "-2");
  model.addConnectDevice(rich);
  model.addConnectDevice(nameless);
  ble->advertise("Kavrel <b>x</b>", "S");
  nextFrame();
  EXPECT_EQ(connectRow(0)->title(), "<b>Kavrel</b>, <i>id</i> (미연결됨)");
  EXPECT_EQ(connectRow(1)->title(), "N/A,  (미연결됨)");
  EXPECT_EQ(scanRow(0)->title(), "Kavrel <b>x</b>");
  // A QLabel left at its default format guesses whether its text is markup and would render the
  // tags. Every label in the row is checked, so one added later without the plain format fails
  // here.
  for (QLabel* label : connectRow(0)->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  for (QLabel* label : scanRow(0)->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST_F(GuiTest, LinkButtonReadsIsConnectedWhenBuiltAndAgainWhenPressed) {
  ble->advertise("Kavrel A", "A");
  model.addConnectDevice(model.scanDevices()[0]);
  const ZelBleDevicePtr device = model.connectDevices()[0];
  nextFrame();
  ZelPushButton* link = connectRow(0)->buttons().at(0);
  EXPECT_EQ(link->text(), "연결");
  EXPECT_EQ(connectRow(0)->leadingCircle(), DeviceModel::getState(*device).stateIcon);

  // Writing the field directly raises no change signal, so the button still reads 연결 (connect)
  // while the record says connected. The press must read the record at that moment and ask for a
  // disconnect.
  device->isConnected = true;  // changed without a signal: the label is stale
  click(link);
  EXPECT_EQ(ble->requestsOf(Kind::Disconnect).size(), 1u) << "the press follows the new value";
  nextFrame();
  EXPECT_EQ(connectRow(0)->buttons().at(0)->text(), "끊기");
  EXPECT_EQ(connectRow(0)->title(), "Kavrel A, A (연결됨)");

  device->isConnected = false;
  // The row is looked up afresh for each press, as a redraw may have changed its buttons. The
  // label reads 끊기 (disconnect) here although the record says disconnected, so both presses have
  // to ask for a connect.
  click(connectRow(0)->buttons().at(0));
  click(connectRow(0)->buttons().at(0));
  // The disconnect above could be counted straight after its click, but the connects are counted
  // after three virtual seconds have passed.
  clock.advance(std::chrono::milliseconds(3000));
  EXPECT_EQ(ble->requestsOf(Kind::Connect).size(), 2u) << "never disabled: two presses, two connects";
}

TEST_F(GuiTest, DeleteRemovesTheRecordItsRowWasBuiltFromEvenAfterTheListMoved) {
  for (const char* id : {"A", "B", "C"}) {
    ble->advertise(QStringLiteral("Kavrel ") + id, id);
    // A device heard for the first time is appended to the scan list, so back() is the one just
    // advertised and the connection list ends up as A, B, C.
    model.addConnectDevice(model.scanDevices().back());
  }
  model.connectDevices()[1]->isConnected = true;
  nextFrame();
  // The button is fetched while B is the second row. Once A is deleted the model holds B, C but
  // the tiles are not redrawn: a button that remembered index 1 would delete C, one that remembers
  // its record deletes B. That C is left proves the latter.
  ZelPushButton* deleteB = connectRow(1)->buttons().at(1);
  // This pointer keeps B alive after the list drops it, so its connected flag can still be read
  // below.
  const ZelBleDevicePtr b = model.connectDevices()[1];
  model.deleteConnectDevice(model.connectDevices()[0]);  // B moves up; no redraw yet
  click(deleteB);
  ASSERT_EQ(model.connectDevices().size(), 1u);
  EXPECT_EQ(model.connectDevices()[0]->deviceId, "C");
  EXPECT_TRUE(b->isConnected);
  EXPECT_TRUE(ble->requestsOf(Kind::Disconnect).empty()) << "deleting sends nothing";
  nextFrame();
  EXPECT_EQ(connectView->list()->visibleTiles().size(), 1u);
}

TEST_F(GuiTest, CommandBarButtonsWorkOnAnEmptyList) {
  int changes = 0;
  auto token = model.addListener([&] { ++changes; });
  click(commandButton("모두 연결"));
  EXPECT_EQ(console.lines(), QStringList({"##### connect all start #####", "##### connect all end #####"}));
  click(commandButton("모두 끊기"));
  click(commandButton("모두 삭제"));
  click(commandButton("Kavrel 출력"));
  EXPECT_EQ(model.upDown, "down");
  EXPECT_EQ(changes, 2) << "one from connect-all's end, one from delete-all";
  // The virtual time would bring out work that a press had put off, such as a connect step for a
  // device. With an empty list the console must still hold just the two lines of the first press.
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(console.lines().size(), 2);
  for (ZelPushButton* button : connectView->commandButtons()) {
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->font().pixelSize(), 20);
  }
}

TEST_F(GuiTest, ManyChangeSignalsInOneTurnGiveOneRedraw) {
  // Flushes the redraw that building the window may have scheduled, so that the counters taken
  // next start from rest and the difference of one belongs to the advertisements alone.
  nextFrame();
  const int scanBefore = scanView->redrawCount();
  const int connectBefore = connectView->redrawCount();
  for (int i = 0; i < 100; ++i) ble->advertise("Kavrel", QString::number(i));
  nextFrame();
  EXPECT_EQ(scanView->redrawCount(), scanBefore + 1);
  // The connection list did not change, yet its panel redraws too: a change in the model redraws
  // both panels, once each, for all 100 signals together.
  EXPECT_EQ(connectView->redrawCount(), connectBefore + 1);
  EXPECT_EQ(scanView->list()->rowCount(), 100);
}

TEST_F(GuiTest, PanelsShareTheWidthThreeToSevenAtEverySize) {
  for (const QSize size : {QSize(1000, 700), QSize(1600, 900), QSize(500, 400)}) {
    view.resize(size);
    QCoreApplication::processEvents();
    const int scan = scanView->width();
    const int connect = connectView->width();
    // The tolerance covers splitting whole pixels: at a width of 1000 one pixel shifts the
    // quotient by 0.01. Widths are read back from the widgets, not taken from size, since the
    // window may refuse to go below its minimum.
    EXPECT_NEAR(scan * 10.0 / (scan + connect), 3.0, 0.05) << size.width();
    EXPECT_EQ(scan + connect, view.width());
    EXPECT_EQ(scanView->height(), view.height() - home->titleBar()->height());
    EXPECT_EQ(connectView->height(), scanView->height());
  }
  EXPECT_EQ(view.windowTitle(), "Kavrel Connect");
}

TEST_F(GuiTest, OnlyTheRowsInViewAreBuilt) {
  for (int i = 0; i < 2000; ++i) ble->advertise(QStringLiteral("Kavrel %1").arg(i), QString::number(i));
  nextFrame();
  const auto tiles = scanView->list()->visibleTiles();
  EXPECT_LT(tiles.size(), 20u);
  EXPECT_EQ(tiles.front()->title(), "Kavrel 0");
  // The scroll bar counts pixels, so 1500 row heights put row 1500 at the top. The tiles are read
  // without nextFrame(), which means that scrolling has to rebind them at once and not wait for a
  // model redraw.
  scanView->list()->verticalScrollBar()->setValue(DevicePanel::rowHeight * 1500);
  EXPECT_EQ(scanView->list()->visibleTiles().front()->title(), "Kavrel 1500");
}

// What a screen reader is given for a widget.
QString spoken(QObject* object, QAccessible::Text text = QAccessible::Name) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(object);
  // The marker differs from an empty text, so a check that expects "" cannot pass merely because
  // the widget has no interface.
  return face ? face->text(text) : QStringLiteral("<no interface>");
}

// The widgets a screen reader is offered under a widget, by role, hidden or not.
int reachable(QObject* object, QAccessible::Role role) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(object);
  int found = 0;
  // A null interface ends the loop before its child count is asked for, giving 0. The object
  // itself is not counted, only what lies below it.
  for (int i = 0; face && i < face->childCount(); ++i) {
    QAccessibleInterface* child = face->child(i);
    if (!child) continue;
    if (child->role() == role) ++found;
    // The descent goes through the child's QObject. An accessible child without one is counted by
    // its role but not searched further.
    if (child->object()) found += reachable(child->object(), role);
  }
  return found;
}

TEST_F(GuiTest, AScreenReaderGetsEveryRowAsPlainTextAndEachButtonWithItsDevice) {
  ble->advertise(QStringLiteral("Kavrel A1"), "C4:7F:51:0A:12:01", -42);
  ble->advertise(QString::fromUtf16(u"Kavrel \u202eevil\n<b>x</b>"), "C4:7F:51:0A:12:02", -70);
  model.addConnectDevice(model.scanDevices()[0]);
  model.addConnectDevice(model.scanDevices()[1]);
  model.connectDevices()[0]->isConnected = true;
  nextFrame();

  EXPECT_EQ(spoken(scanView->checkBox()->box()), ZelCheckGroup::label) << "named by its label";
  EXPECT_EQ(spoken(scanRow(0)), "Kavrel A1");
  EXPECT_EQ(spoken(scanRow(0), QAccessible::Description), "Rssi : -42") << "not the tooltip's markup";
  EXPECT_EQ(spoken(scanRow(0)->buttons().at(0)), "추가");
  // Each row's button has the same name, so its description has to say which device it acts on.
  EXPECT_EQ(spoken(scanRow(0)->buttons().at(0), QAccessible::Description), "Kavrel A1, C4:7F:51:0A:12:01");

  EXPECT_EQ(spoken(connectRow(0)), "Kavrel A1, C4:7F:51:0A:12:01 (연결됨)");
  EXPECT_EQ(spoken(connectRow(0), QAccessible::Description), "") << "a row without a second line, not the tooltip";
  EXPECT_EQ(spoken(connectRow(0)->findChildren<QLabel*>().value(0)), "연결됨") << "the status circle";
  EXPECT_EQ(spoken(connectRow(1)->findChildren<QLabel*>().value(0)), "미연결됨");
  EXPECT_EQ(spoken(connectRow(0)->buttons().at(0)), "끊기");
  EXPECT_EQ(spoken(connectRow(0)->buttons().at(1), QAccessible::Description), "Kavrel A1, C4:7F:51:0A:12:01");
  // Radio text reaches the reader escaped, as on the console: no control, line break or markup at work.
  EXPECT_EQ(spoken(connectRow(1)), "Kavrel \\u202eevil\\n<b>x</b>, C4:7F:51:0A:12:02 (미연결됨)");
  EXPECT_EQ(spoken(connectRow(1)->buttons().at(0), QAccessible::Description),
            "Kavrel \\u202eevil\\n<b>x</b>, C4:7F:51:0A:12:02");

  // Only rows in use: two in each list, four row buttons in the connection list.
  EXPECT_EQ(scanView->list()->visibleTiles().size(), 2u);
  // Two rows with a link and a delete button each make four. After one device is deleted two must
  // remain, so a tile kept for reuse may not stay in the accessible tree.
  EXPECT_EQ(reachable(connectView->list()->viewport(), QAccessible::Button), 4);
  model.deleteConnectDevice(model.connectDevices()[1]);
  nextFrame();
  // nextFrame() runs its deferred deletes before its last processEvents(), so this takes care of
  // any that were posted during that last step.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(reachable(connectView->list()->viewport(), QAccessible::Button), 2) << "a row gone is not read as empty";
}

TEST_F(GuiTest, TheKeyboardReachesEveryControlInReadingOrderAndFocusFollowsTheDevice) {
  for (int i = 0; i < 30; ++i) ble->advertise(QStringLiteral("Kavrel %1").arg(i), QString::number(i), -50);
  model.addConnectDevice(model.scanDevices()[0]);
  model.addConnectDevice(model.scanDevices()[1]);
  nextFrame();
  auto focused = [] { return QApplication::focusWidget(); };
  // The key goes to whichever widget has the focus at that moment, and the frame that follows lets
  // the list scroll and rebind its rows before the next key or check.
  auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(focused(), key, modifiers);
    nextFrame();
  };
  auto focusedRowKey = [&](DeviceRowList* list) -> QString {
    for (RowTile* tile : list->visibleTiles()) {
      if (tile->isAncestorOf(focused())) return tile->key();
    }
    return QStringLiteral("<none>");
  };

  QCheckBox* box = scanView->checkBox()->box();
  box->setFocus(Qt::TabFocusReason);
  press(Qt::Key_Space);
  EXPECT_TRUE(model.isAutoStateCheck) << "Space ticks the check box";
  press(Qt::Key_Return);
  EXPECT_FALSE(model.isAutoStateCheck) << "and Enter";

  press(Qt::Key_Tab);
  EXPECT_EQ(focused(), scanRow(0)->buttons().at(0));
  press(Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(focused(), box) << "back from the first row, the check box";
  press(Qt::Key_Tab);
  // The focus is on row 0 here and a scan row is a single tab stop, so 29 presses end on row 29.
  // Most of these rows have no tile at the start, so the list has to scroll and bind them as the
  // focus moves.
  for (int i = 1; i < 30; ++i) press(Qt::Key_Tab);
  ASSERT_EQ(focusedRowKey(scanView->list()), "29") << "past the rows in view, row by row";
  EXPECT_GT(scanView->list()->verticalScrollBar()->value(), 0);
  const QRect shown = scanView->list()->viewport()->rect();
  EXPECT_TRUE(shown.contains(QRect(focused()->mapTo(scanView->list()->viewport(), QPoint(0, 0)), focused()->size())))
      << "the focused row is in view";
  press(Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(focusedRowKey(scanView->list()), "28");
  press(Qt::Key_Tab);
  // The first of these two Tabs goes from row 28 back to 29, the second leaves the list.
  press(Qt::Key_Tab);
  EXPECT_EQ(focused(), commandButton("모두 연결")) << "then the command bar";
  press(Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(focusedRowKey(scanView->list()), "29") << "and back to the last row";
  press(Qt::Key_Tab);
  for (int i = 0; i < 3; ++i) press(Qt::Key_Tab);
  EXPECT_EQ(focused(), commandButton("Kavrel 출력"));
  press(Qt::Key_Tab);
  EXPECT_EQ(focused(), connectRow(0)->buttons().at(0));
  press(Qt::Key_Tab);
  // A connection row has two stops, link and delete, so two Tabs lead from the first row's link
  // button to the second row's.
  press(Qt::Key_Tab);
  EXPECT_EQ(focused(), connectRow(1)->buttons().at(0));

  press(Qt::Key_Return);
  clock.advance(std::chrono::milliseconds(3000));
  ASSERT_EQ(ble->requestsOf(Kind::Connect).size(), 1u) << "Enter presses the focused button";
  EXPECT_EQ(ble->requestsOf(Kind::Connect)[0].deviceId, "1");

  // The row above goes: the rows are rebound, the focus stays with device 1.
  model.deleteConnectDevice(model.connectDevices()[0]);
  nextFrame();
  // Device 1 was the second row and is now the first. The focus has to move to another tile's
  // button to stay with it, which is why both the key and the widget are checked.
  EXPECT_EQ(focusedRowKey(connectView->list()), "1");
  EXPECT_EQ(focused(), connectRow(0)->buttons().at(0));
  // The focused device goes: the list holds its place, Tab lands on the row now there.
  model.addConnectDevice(model.scanDevices()[2]);
  nextFrame();
  // The list is now 1, 2 and the focus is on device 1's link button. Deleting index 0 puts device
  // 2 in that place, where a stray Enter would act on the wrong device if the focus stayed on the
  // button.
  model.deleteConnectDevice(model.connectDevices()[0]);
  nextFrame();
  EXPECT_EQ(focused(), connectView->list()) << "no button of another device keeps the focus";
  press(Qt::Key_Tab);
  EXPECT_EQ(focusedRowKey(connectView->list()), "2");

  // Scrolled away with the scroll bar: the list holds the focus for the row,
  // which takes it back when it is in view again, and Tab brings it back.
  QScrollBar* bar = scanView->list()->verticalScrollBar();
  bar->setValue(0);
  nextFrame();
  scanRow(1)->buttons().at(0)->setFocus(Qt::TabFocusReason);
  nextFrame();
  // At the far end row 1 has no tile any more, so there is no button to hold the focus. The list
  // must remember the row by its device, or the return to 0 could not give the focus back to "1".
  bar->setValue(bar->maximum());
  nextFrame();
  EXPECT_EQ(focused(), scanView->list());
  EXPECT_EQ(focusedRowKey(scanView->list()), "<none>");
  bar->setValue(0);
  nextFrame();
  EXPECT_EQ(focusedRowKey(scanView->list()), "1") << "back in view, back in focus";
  bar->setValue(bar->maximum());
  nextFrame();
  press(Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(focusedRowKey(scanView->list()), "1") << "Shift+Tab scrolls it back";
  EXPECT_TRUE(shown.contains(QRect(focused()->mapTo(scanView->list()->viewport(), QPoint(0, 0)), focused()->size())));
}

// Where a widget lies in the window.
QRect inView(const QWidget* widget, const QWidget* view) {
  // Both corners are expressed in the window's coordinates, so widgets with different parents can
  // be compared with each other.
  return QRect(widget->mapTo(view, QPoint(0, 0)), widget->size());
}

TEST_F(GuiTest, AtTheMinimumSizeEveryControlFitsWithoutTouching) {
  EXPECT_LE(view.minimumWidth(), 960) << "half of a common screen must do";
  // The name is far wider than its column, so it presses against the buttons as hard as it can,
  // and -100 gives a three-digit signal line.
  ble->advertise("Kavrel " + QString(200, 'W'), "AA:BB:CC:DD:EE:01", -100);
  ble->advertise("Kavrel B", "AA:BB:CC:DD:EE:02");
  for (const auto& device : model.scanDevices()) model.addConnectDevice(device);
  // One connected device puts the link button's other label on screen, so both texts are measured.
  ble->connectionEvent("AA:BB:CC:DD:EE:02", ConnectionState::Connected);
  view.resize(1, 1);  // the window keeps its minimum
  nextFrame();
  ASSERT_EQ(view.size(), view.minimumSize());
  EXPECT_NEAR(scanView->width() * 10.0 / view.width(), 3.0, 0.05);

  auto fitsWhole = [](const QWidget* widget) {
    EXPECT_GE(widget->width(), widget->sizeHint().width()) << widget->metaObject()->className();
  };
  auto apart = [&](const QWidget* left, const QWidget* right) {
    // QRect::right() is the last pixel inside, so right() + 1 is the first one outside, and the
    // strict comparison asks for at least one free pixel. A widget at 0 that is 100 wide has
    // right() 99; its neighbour must start at 101 or later.
    EXPECT_LT(inView(left, &view).right() + 1, inView(right, &view).left()) << "touching";
  };
  const auto& commands = connectView->commandButtons();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    fitsWhole(commands[i]);
    if (i > 0) apart(commands[i - 1], commands[i]);
  }
  EXPECT_LE(inView(commands.back(), &view).right(), inView(connectView, &view).right());
  fitsWhole(scanView->checkBox());
  EXPECT_LE(inView(scanView->checkBox(), &view).right(), inView(scanView, &view).right());

  for (DevicePanel* panel : {static_cast<DevicePanel*>(scanView), static_cast<DevicePanel*>(connectView)}) {
    const QRect listArea = inView(panel->list()->viewport(), &view);
    // Without a tile the loop below would check nothing and pass.
    ASSERT_FALSE(panel->list()->visibleTiles().empty());
    for (RowTile* tile : panel->list()->visibleTiles()) {
      const auto& buttons = tile->buttons();
      const RowTitle* title = tile->titleLine();
      apart(title, buttons.front());
      for (std::size_t i = 0; i < buttons.size(); ++i) {
        fitsWhole(buttons[i]);
        if (i > 0) apart(buttons[i - 1], buttons[i]);
      }
      EXPECT_LE(inView(buttons.back(), &view).right(), listArea.right());
      // The title is held to its minimum size hint and not to its full one, because a long name is
      // allowed to be shortened while buttons are not.
      EXPECT_GE(title->width(), title->minimumSizeHint().width());
      for (QLabel* label : tile->findChildren<QLabel*>()) {
        if (!label->isHidden() && !label->text().isEmpty()) fitsWhole(label);  // the RSSI line
      }
    }
  }
  EXPECT_EQ(scanRow(0)->subtitle(), "Rssi : -100");
}

TEST_F(GuiTest, HostileNamesStayOnOneLineAndNeverHideTheIdentifierOrStatus) {
  const QString names[] = {
      "Kavrel " + QString(3993, 'L'),  // 4,000 characters
      QString::fromUtf16(u"Kavrel \u202eA1 reversed"),
      "Kavrel\nsecond\rline",
      QString::fromUtf16(u"Kavrel\u2028LS\u2029PS\u0085NEL\u2067"),
      "Kavrel " + QString(65536, 'W'),
      "Kavrel <b>bold</b> <img src=x>",
  };
  // The last digit of the address is the index in names. Devices keep the order in which they were
  // heard, so row i can be compared with names[i] below.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    ble->advertise(names[i], QStringLiteral("E0:00:00:00:00:0%1").arg(i));
  }
  for (const auto& device : model.scanDevices()) model.addConnectDevice(device);
  ble->connectionEvent("E0:00:00:00:00:01", ConnectionState::Connected);

  for (const QSize size : {QSize(960, 720), view.minimumSize()}) {
    view.resize(size);
    nextFrame();
    const auto tiles = connectView->list()->visibleTiles();
    ASSERT_GE(tiles.size(), 3u) << size.width();
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      const ZelBleDevice& device = *model.connectDevices()[i];
      // The tail is built from the model: comma, identifier, state. Since the shown title must end
      // with it, shortening may take characters from the name alone. For row 1 it ends in the
      // connected state, for the others in the disconnected one.
      const QString tail = ", " + device.deviceId + " (" + DeviceModel::getState(device).stateText + ")";
      const QString shown = tiles[i]->shownTitle();
      const std::string label = std::to_string(size.width()) + " row " + std::to_string(i);
      EXPECT_TRUE(shown.endsWith(tail)) << label << ": " << shown.toStdString();
      // A limit on the text handed to painting, whatever the width: the longest name has 65,543
      // characters and must not be laid out whole for each row.
      EXPECT_LT(shown.size(), 400) << label;
      for (const char16_t lineBreak : {u'\n', u'\r', u'\u2028', u'\u2029', u'\u0085'}) {
        EXPECT_FALSE(shown.contains(QChar(lineBreak))) << label;
        EXPECT_FALSE(scanRow(static_cast<int>(i))->shownTitle().contains(QChar(lineBreak))) << label;
      }
      // title() is the unshortened text with its line breaks, shownTitle() what is painted; the
      // two are checked against each other's rules on purpose.
      EXPECT_EQ(tiles[i]->title(), names[i] + tail) << label << ": the row keeps the whole text";
    }
  }

  // The tooltip holds the whole text, as plain text that can break anywhere.
  auto tooltipText = [](RowTile* tile) {
    QTextDocument document;
    document.setHtml(tile->tooltip());
    // Zero-width spaces, which allow a break anywhere, and the two direction isolate marks are
    // taken out before comparing. The names looked up below contain none of the three, so nothing
    // of theirs is lost.
    return document.toPlainText().remove(QChar(0x200b)).remove(QChar(0x2068)).remove(QChar(0x2069));
  };
  // The checks below index the tiles in view up to 5, so the window must be tall enough for all
  // six rows.
  view.resize(1280, 720);
  nextFrame();
  EXPECT_TRUE(tooltipText(connectRow(0)).contains(names[0]))
      << "4,000 characters, whole: " << tooltipText(connectRow(0)).left(300).toStdString();
  EXPECT_TRUE(tooltipText(connectRow(0)).contains("E0:00:00:00:00:00 (미연결됨)"));
  EXPECT_TRUE(tooltipText(connectRow(5)).contains("Kavrel <b>bold</b> <img src=x>")) << "markup stays text";
  // 7 characters of "Kavrel " and 65,536 of W make 65,543.
  EXPECT_TRUE(tooltipText(connectRow(4)).contains("(65543 characters in all)"));

  // Hovering shows it.
  QHelpEvent hover(QEvent::ToolTip, QPoint(10, 10), connectRow(5)->mapToGlobal(QPoint(10, 10)));
  // Sending the event directly skips the hover delay, which runs on real time. The tooltip belongs
  // to the whole application, so it is hidden at the end and does not reach into the next test.
  QApplication::sendEvent(connectRow(5), &hover);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), connectRow(5)->tooltip());
  QToolTip::hideText();
}

// Renders the window with a device in each state for a person to look at.
TEST_F(GuiTest, RendersAScreenshotWithEveryStatus) {
  ble->advertise("Kavrel Lobby", "C4:7F:51:0A:12:05", -48);
  ble->advertise("Kavrel Hall", "C4:7F:51:0A:12:06", -71);
  ble->advertise("Shop Kavrel Window", "C4:7F:51:0A:12:07", -63);
  for (const auto& device : model.scanDevices()) model.addConnectDevice(device);
  ble->connectionEvent("C4:7F:51:0A:12:05", ConnectionState::Connected);
  // The three devices end in three states: the first connected by an event, the second with its
  // power flag cleared by hand, the third left as it was added. The titles at the end confirm each
  // one.
  model.connectDevices()[1]->isPowerOn = false;
  model.checkDeviceState(true);
  view.resize(1280, 720);
  nextFrame();
  // Beside the build's own folders: build/<kind>/screenshots.
  const QString dir = QCoreApplication::applicationDirPath() + "/../screenshots";
  // save() does not create folders, so the path must exist first; mkpath() also succeeds when it
  // is already there.
  QDir().mkpath(dir);
  const QString path = QDir::cleanPath(dir + "/home.png");
  ASSERT_TRUE(view.grab().save(path));
  std::cout << "screenshot: " << path.toStdString() << std::endl;
  // The titles are checked after the picture is saved, so a wrong status still leaves an image to
  // look at.
  EXPECT_EQ(connectRow(0)->title(), "Kavrel Lobby, C4:7F:51:0A:12:05 (연결됨)");
  EXPECT_EQ(connectRow(1)->title(), "Kavrel Hall, C4:7F:51:0A:12:06 (종료됨)");
  EXPECT_EQ(connectRow(2)->title(), "Shop Kavrel Window, C4:7F:51:0A:12:07 (미연결됨)");
}

}  // namespace
