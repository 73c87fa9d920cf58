"""The Kavrel device's GATT service and its data characteristic, for the
simulated and the real bluetoothd of the tests alike."""
SERVICE_UUID = "49535343-fe7d-4ae5-8fa9-9fafd205e455"
CHARACTERISTIC_UUID = "49535343-1e4d-4bd9-ba61-23c647249616"
