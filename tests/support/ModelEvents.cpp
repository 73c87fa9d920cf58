/*
 * Each step draws a number below 100, applies the event whose band it falls in to the model, the
 * scripted service or the clock, and ends in check. Operator adds and deletes go into
 * expectedConnect_ as well as into the model, so check can compare the two lists. It also holds
 * the scan list against the identifiers remembered from earlier events, and the new console lines
 * against the catalogue. The driver's own choices all come through choose_, so a random engine or
 * recorded input can steer it. The first broken rule comes back as text with the event number; an
 * empty optional means that the rules held.
 */
#include "ModelEvents.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <stdexcept>
#include <string>

using platform::ConnectionState;

namespace {

// The model's lines and those of the scripted service, from the catalogue
// that every test reads (tests/support/console_lines.txt).
const QRegularExpression& knownLine() {
  // Built on the first call and then kept. If building throws, the static stays unset and the next
  // call tries again.
  static const QRegularExpression pattern = [] {
    QFile file(QStringLiteral(KAVREL_CONSOLE_LINES));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " KAVREL_CONSOLE_LINES);
    QHash<QString, QString> catalogue;
    for (const QByteArray& line : file.readAll().split('\n')) {
      const qsizetype tab = line.indexOf('\t');
      // Only the first tab separates name from text, so the text may hold tabs itself; comment
      // lines and lines without a tab are skipped.
      if (line.startsWith('#') || tab < 0) continue;
      catalogue.insert(QString::fromUtf8(line.left(tab)), QString::fromUtf8(line.mid(tab + 1)));
    }
    QStringList alternatives;
    for (const char* entry :
         {"request-connect", "connect-all", "disconnected-event", "power-off", "disconnect-all-changed",
          "scan-result-refused", "short-indication", "fake-feed-error", "fake-request-failed"}) {
      const QString found = catalogue.value(QString::fromLatin1(entry));
      // An empty alternative would make a blank console line count as known, so a missing entry is
      // an error.
      if (found.isEmpty()) throw std::runtime_error(std::string("no line named ") + entry + " in the catalogue");
      // The text goes into the pattern unescaped, so the catalogue has to escape characters that
      // are special in a regular expression.
      alternatives << QString(found).replace(QStringLiteral("{name}"), QStringLiteral(".*"));
    }
    // The dot matches line breaks too, so a line broken by a device name can still pass here;
    // check then reports it as a control character.
    return QRegularExpression(QStringLiteral("^(") + alternatives.join('|') + QStringLiteral(")$"),
                              QRegularExpression::DotMatchesEverythingOption);
  }();
  return pattern;
}

std::string at(int event, const std::string& what) { return "event " + std::to_string(event) + ": " + what; }

}  // namespace

ModelEventDriver::ModelEventDriver(DeviceModel& model, FakeBleCentral& ble, platform::VirtualClock& clock,
                                   const ConsoleCapture& console, Choose choose, int deviceCount)
    : model_(model),
      ble_(ble),
      clock_(clock),
      console_(console),
      choose_(std::move(choose)),
      deviceCount_(deviceCount) {}

bool ModelEventDriver::isKnownLine(const QString& line) { return knownLine().match(line).hasMatch(); }

QString ModelEventDriver::someId() {
  // Mostly the fleet's identifiers, now and then one nobody lists.
  return chance(5) ? QStringLiteral("stranger-%1").arg(choose_(5)) : QStringLiteral("D%1").arg(choose_(deviceCount_));
}

// Four names in five are plain; the rest come evenly from the ten below, about 2 in 100 each. A
// name such as "Kavrel %1 %2" would be altered if a message were built with a further arg() after
// inserting it.
QString ModelEventDriver::someName(const QString& id) {
  static const QString hostile[] = {
      QString(),
      QStringLiteral("N/A"),
      QStringLiteral("kavrel lower"),
      QStringLiteral("Printer"),
      QStringLiteral("Kavrel\n##### connect all end #####"),
      QStringLiteral("Kavrel <b>bold</b>"),
      QStringLiteral("Kavrel \x1b[31mred\r"),
      QString::fromUtf8("Kavrel \xff\xfe broken"),
      QStringLiteral("Kavrel %1 %2"),
      QStringLiteral("Kavrel ") + QString(10000, QLatin1Char('x')),
  };
  return chance(80) ? QStringLiteral("Kavrel ") + id : hostile[choose_(static_cast<int>(std::size(hostile)))];
}

// An empty list gives null without a draw, because [0, 0) holds no number to choose. Callers skip
// the event on null.
ZelBleDevicePtr ModelEventDriver::pick(const DeviceModel::DeviceList& list) {
  return list.empty() ? nullptr : list[static_cast<std::size_t>(choose_(static_cast<int>(list.size())))];
}

std::optional<std::string> ModelEventDriver::step() {
  ++event_;
  // Taken before the event, so that check reads just the lines the event added.
  const qsizetype linesBefore = console_.lines().size();
  bool sequenceMayEnd = false;
  bool expectOneLine = false;
  // The width of a band is the weight of its event: 0 to 34 is scan input, 35 to 44 a connection
  // event, and 79 to 99 lets time pass.
  const int roll = choose_(100);

  if (roll < 35) {
    const QString id = someId();
    if (chance(1)) {
      ble_.scanError(QStringLiteral("Scan feed broke"));
      expectOneLine = true;
    } else if (chance(2)) {
      // Neither form is a full result: 42 is no map, and the map has no name or rssi. Each must
      // give one printed line.
      ble_.scanResult(chance(50) ? QVariant(42) : QVariant(QVariantMap{{"deviceId", id}}));
      expectOneLine = true;
    } else {
      ble_.advertise(someName(id), id, -35 - choose_(60));
    }
  } else if (roll < 45) {
    const QString id = someId();
    // For a device that is not listed, check does not insist that a connect-all sequence has
    // ended.
    sequenceMayEnd = model_.getConnectDevice(id) != nullptr;
    ble_.connectionEvent(id, chance(50) ? ConnectionState::Connected : ConnectionState::Disconnected);
  } else if (roll < 53) {
    QByteArray value(choose_(13), '\0');
    for (char& byte : value) byte = static_cast<char>(choose_(256));
    // Values are 0 to 12 bytes long. Two random bytes would both be 1 just once in 65,536 draws,
    // so half of the long enough values get them set here.
    if (value.size() >= 7 && chance(50)) value[5] = value[6] = 1;
    ble_.value(someId(), value);
  } else if (roll < 59) {
    if (const ZelBleDevicePtr device = pick(model_.scanDevices())) {
      // Compares identifiers, not pointers: a different record with a listed identifier is
      // expected to be refused by the model.
      const bool listed = std::any_of(expectedConnect_.begin(), expectedConnect_.end(),
                                      [&](const auto& d) { return d->deviceId == device->deviceId; });
      if (!listed) expectedConnect_.push_back(device);
      model_.addConnectDevice(device);
    }
  } else if (roll < 62) {
    if (const ZelBleDevicePtr device = chance(80) ? pick(model_.connectDevices()) : pick(model_.scanDevices())) {
      // A device picked from the scan list may not be in the connection list. Nothing is erased
      // then, and the model must leave its list alone too.
      std::erase(expectedConnect_, device);
      model_.deleteConnectDevice(device);
    }
  } else if (roll < 63) {
    // With a band one wide, this clears the list in about one event of 500, which leaves it time
    // to grow.
    if (chance(20)) {
      expectedConnect_.clear();
      model_.deleteConnectAllDevice();
    }
  } else if (roll < 69) {
    if (const ZelBleDevicePtr device = pick(model_.connectDevices())) model_.connect(device);
  } else if (roll < 72) {
    if (const ZelBleDevicePtr device = pick(model_.connectDevices())) model_.disconnect(device);
  } else if (roll < 74) {
    model_.connectAll();
    sequenceMayEnd = true;  // it ends at once when nothing is marked
  } else if (roll < 75) {
    model_.disconnectAll();
  } else if (roll < 77) {
    model_.printKavrel();
  } else if (roll < 79) {
    model_.checkDeviceState(chance(70));
  } else {
    // At most 2999 ms, so a 3000 ms wait needs at least two such events and others can fall in
    // between.
    clock_.advance(std::chrono::milliseconds(choose_(3000)));
  }
  return check(sequenceMayEnd, expectOneLine, linesBefore);
}

std::optional<std::string> ModelEventDriver::settle(std::chrono::milliseconds time) {
  ++event_;
  const qsizetype linesBefore = console_.lines().size();
  clock_.advance(time);
  return check(false, false, linesBefore);
}

// Returns at the first broken rule, which leaves the remembered identifiers and the failure count
// updated only up to that point, so stop stepping once it reports one.
std::optional<std::string> ModelEventDriver::check(bool sequenceMayEnd, bool expectOneLine, qsizetype linesBefore) {
  // No record is lost or added behind the operator's back.
  if (model_.connectDevices() != expectedConnect_) return at(event_, "the connection list changed by itself");
  // One record per identifier in the connection list, and the look-up finds it.
  ids_.clear();
  for (const auto& device : model_.connectDevices()) {
    if (model_.getConnectDevice(device->deviceId) != device) return at(event_, "look-up misses a listed record");
    // These are views into the records' own strings, so they may be read only while the records
    // live, here within this call.
    ids_.push_back(device->deviceId);
  }
  std::sort(ids_.begin(), ids_.end());
  if (std::adjacent_find(ids_.begin(), ids_.end()) != ids_.end()) return at(event_, "two connection records, one id");
  // The scan list only grows, in the order of first sighting; slots keep
  // their identifiers, so it stays unique if every new one is.
  const auto& scan = model_.scanDevices();
  if (scan.size() < seenIds_.size()) return at(event_, "the scan list shrank");
  for (std::size_t i = 0; i < seenIds_.size(); ++i) {
    if (scan[i]->deviceId != seenIds_[i]) return at(event_, "a scan slot changed its device");
  }
  for (std::size_t i = seenIds_.size(); i < scan.size(); ++i) {
    if (seenIdSet_.contains(scan[i]->deviceId)) return at(event_, "two scan records, one id");
    seenIdSet_.insert(scan[i]->deviceId);
    seenIds_.push_back(scan[i]->deviceId);
  }
  // A sequence with nothing left to connect ends at the event that left nothing.
  if (sequenceMayEnd && model_.isConnectAll &&
      std::none_of(expectedConnect_.begin(), expectedConnect_.end(),
                   [](const auto& d) { return d->isConnectRequest; })) {
    return at(event_, "connect-all runs with nothing marked");
  }
  // Every line is one the application may print, one line per error.
  for (qsizetype i = linesBefore; i < console_.lines().size(); ++i) {
    const QString& line = console_.lines()[i];
    if (!isKnownLine(line)) return at(event_, "unexpected line: " + line.left(200).toStdString());
    if (line.endsWith(QLatin1String(" failed"))) ++failureLines_;
    if (line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')) || line.contains(QChar(0x1b))) {
      return at(event_, "a control character reached the console");
    }
  }
  // The error has to appear during the event itself, since no time passes in it: no line means it
  // was lost, two that it was reported twice.
  if (expectOneLine && console_.lines().size() != linesBefore + 1)
    return at(event_, "an error printed other than once");
  return std::nullopt;
}
