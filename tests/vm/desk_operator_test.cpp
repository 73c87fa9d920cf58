// The operator's desk as an ordinary user (suite.sh's part "desk", in a
// process of its own: it gives up root for good).
#include <grp.h>
#include <unistd.h>

#include "RealBluezFixture.h"

namespace {

// The operator is an ordinary user: once the harness (root's: it makes the
// controllers and runs bluetoothd) is up, this process gives up root for
// the uid in KAVREL_VM_OPERATOR, for good, and speaks to bluetoothd under
// bluetoothd's own D-Bus policy. suite.sh runs it in a process of its own.
class DeskAsOperator : public OneCentral {
 protected:
  DeskAsOperator() : OneCentral(3) {}

  void becomeOperator() {
    const QByteArray who = qgetenv("KAVREL_VM_OPERATOR");
    if (who.isEmpty()) GTEST_SKIP() << "KAVREL_VM_OPERATOR names no uid:gid";
    const QList<QByteArray> ids = who.split(':');
    ASSERT_EQ(ids.size(), 2) << who.toStdString();
    const gid_t gid = ids[1].toUInt();
    const uid_t uid = ids[0].toUInt();
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setresgid(gid, gid, gid), 0);
    ASSERT_EQ(setresuid(uid, uid, uid), 0);
    ASSERT_NE(geteuid(), 0u);
  }
};

TEST_F(DeskAsOperator, ConnectAllPrintAndDisconnectAllAsAnOrdinaryUser) {
  for (int i = 1; i <= 3; ++i) peripheral(QStringLiteral("Kavrel D%1").arg(i));
  ASSERT_NO_FATAL_FAILURE(becomeOperator());
  radio = std::make_shared<platform::BluezBleCentral>();
  tap = std::make_shared<RadioTap>(radio);
  model = std::make_unique<DeviceModel>(tap);
  model->checkDeviceState(true);
  ASSERT_TRUE(waitUntil([&] { return model->scanDevices().size() == 3u; }, 30000)) << log();
  for (const auto& device : model->scanDevices()) model->addConnectDevice(device);
  ASSERT_NO_FATAL_FAILURE(connectAll());
  ASSERT_NO_FATAL_FAILURE(printTo(model->connectDevices(), "up"));
  model->disconnectAll();
  ASSERT_TRUE(waitUntil([&] { return allRead("미연결됨"); }, 30000)) << log();
  for (const auto& device : model->connectDevices()) {
    EXPECT_TRUE(waitUntil([&] { return connectedOn(device->deviceId).isEmpty(); }, 10000))
        << device->name.toStdString();
  }
  EXPECT_TRUE(console.lines().filter("failed").isEmpty()) << log();
  model->checkDeviceState(false);
}

}  // namespace
