/*
 * Checks that childNodes takes from D-Bus introspection XML only the names of nodes directly under
 * the top one. Each table row runs as its own test.
 */
#include <gtest/gtest.h>

#include "platform/ble/bluez/BluezWire.h"

namespace {

using platform::bluez::childNodes;

struct Case {
  const char* what;
  const char* xml;
  QStringList names;
};

class ChildNodes : public ::testing::TestWithParam<Case> {};

// The lists are compared in order, so the names must come out as they stand in the document.
TEST_P(ChildNodes, AreTheTopNodesOwnChildrenOnly) {
  EXPECT_EQ(childNodes(QString::fromUtf8(GetParam().xml)), GetParam().names) << GetParam().what;
}

// In the last row a child is complete before the document breaks off, yet the expected list is
// empty: names read before an error are not kept.
INSTANTIATE_TEST_SUITE_P(
    Table, ChildNodes,
    ::testing::Values(
        Case{"a device with a service and its interfaces",
             "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">"
             "<node><interface name=\"org.bluez.Device1\"><method name=\"Connect\"></method></interface>"
             "<node name=\"service000a\"/><node name=\"service0010\"></node></node>",
             {"service000a", "service0010"}},
        Case{"grandchildren are not children",
             "<node><node name=\"service0010\"><node name=\"char0011\"/></node></node>",
             {"service0010"}},
        Case{"no children", "<node><interface name=\"org.bluez.Device1\"/></node>", {}},
        Case{"a name that is a path is no child", "<node><node name=\"a/b\"/><node name=\"\"/></node>", {}},
        Case{"not XML", "service0010", {}}, Case{"broken XML", "<node><node name=\"service0010\"/>", {}}));

}  // namespace
