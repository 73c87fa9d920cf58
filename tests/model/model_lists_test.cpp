/*
 * Checks the scan list and the connection list as containers: what adding, deleting and looking up
 * do, and when they signal. The two lists can share one record, while a later scan result puts a
 * new record in the scan list and leaves the connection list with the old one. Adding and looking
 * up therefore go by identifier, but deleting goes by the record itself.
 */
#include "ModelFixture.h"

namespace {

using ListsTest = ModelFixture;

TEST_F(ListsTest, ConstructionOnlyRegistersItsHandlers) {
  EXPECT_TRUE(ble->requests().empty());
  EXPECT_EQ(clock.pending(), 0u) << "no timer may run before the check is switched on";
  EXPECT_FALSE(model.isAutoStateCheck);
  EXPECT_FALSE(model.isConnectAll);
  EXPECT_EQ(model.upDown, "up");
  EXPECT_TRUE(model.scanDevices().empty());
  EXPECT_TRUE(model.connectDevices().empty());
  EXPECT_EQ(changes, 0);
}

TEST_F(ListsTest, AddAppendsTheVeryRecordAsPresentInOrderOfAdding) {
  const auto a = scanned("Kavrel A", "A");
  const auto b = scanned("Kavrel B", "B");
  changes = 0;
  // B is added first although A was scanned first, so the expected order cannot come from the scan
  // list.
  model.addConnectDevice(b);
  model.addConnectDevice(a);
  EXPECT_EQ(model.connectDevices(), DeviceModel::DeviceList({b, a}));
  EXPECT_EQ(model.scanDevices()[0], a) << "the lists share the record";
  EXPECT_TRUE(a->isPowerOn);
  EXPECT_FALSE(a->isConnected);
  // Being added marks a device as present but is no sighting, so there is no time stamp yet.
  EXPECT_FALSE(a->bleReceiveTime.has_value());
  EXPECT_EQ(changes, 2);
}

TEST_F(ListsTest, AddingAnIdentifierAlreadyListedChangesNothing) {
  const auto first = added("Kavrel A", "A");
  changes = 0;
  const auto newer = scanned("Kavrel A", "A");  // a new record for the same device
  // Zeroed again because the scan result itself signalled; from here on the refused add must stay
  // silent.
  changes = 0;
  ASSERT_NE(newer, first);
  newer->isPowerOn = false;
  model.addConnectDevice(newer);
  EXPECT_EQ(model.connectDevices(), DeviceModel::DeviceList({first}));
  EXPECT_FALSE(newer->isPowerOn);
  EXPECT_EQ(changes, 0);
}

TEST_F(ListsTest, DeleteGoesByIdentityAndAlwaysSignals) {
  const auto shared = added("Kavrel A", "A");
  const auto fresh = scanned("Kavrel A", "A");  // replaces the scan record; the connection list keeps `shared`
  changes = 0;

  model.deleteConnectDevice(fresh);
  EXPECT_EQ(model.connectDevices(), DeviceModel::DeviceList({shared})) << "same id, other record: nothing removed";
  EXPECT_EQ(changes, 1);

  model.deleteConnectDevice(shared);
  EXPECT_TRUE(model.connectDevices().empty());
  EXPECT_EQ(model.getConnectDevice("A"), nullptr);
  EXPECT_EQ(changes, 2);

  model.deleteConnectAllDevice();
  EXPECT_EQ(changes, 3) << "delete-all on an empty list still changes";
  // Taking a device off the list does not ask the radio to disconnect it.
  EXPECT_TRUE(ble->requestsOf(FakeBleCentral::Kind::Disconnect).empty());
}

TEST_F(ListsTest, LookUpIsExactAndCaseSensitive) {
  const auto device = added("Kavrel A", "aa:bb");
  EXPECT_EQ(model.getConnectDevice("aa:bb"), device);
  EXPECT_EQ(model.getConnectDevice("AA:BB"), nullptr);
  EXPECT_EQ(model.getConnectDevice("aa:b"), nullptr);
  scanned("Kavrel Z", "zz");
  EXPECT_EQ(model.getConnectDevice("zz"), nullptr) << "the scan list is not searched";
}

TEST_F(ListsTest, DeleteAllThenAddAgainKeepsTheIndexInStep) {
  const auto a = added("Kavrel A", "A");
  model.deleteConnectAllDevice();
  EXPECT_EQ(model.getConnectDevice("A"), nullptr);
  // An index entry left over from the delete would make this look like a duplicate, and the add
  // would be refused.
  model.addConnectDevice(a);
  EXPECT_EQ(model.getConnectDevice("A"), a);
  EXPECT_EQ(model.connectDevices().size(), 1u);
}

}  // namespace
