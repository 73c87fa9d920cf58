#pragma once

#include <QString>

namespace platform {

// The radio services report "connected" only once a device shows this
// service with its data characteristic, so that indications and writes work
// at once. The link above passes the same identifiers with every request.
inline const QString kavrelServiceUuid = QStringLiteral("49535343-fe7d-4ae5-8fa9-9fafd205e455");
inline const QString kavrelCharacteristicUuid = QStringLiteral("49535343-1e4d-4bd9-ba61-23c647249616");

// What marks a Kavrel display's advertised name; the radio services keep
// such devices heard (see ScanRenewal). The model filters on its own.
inline const QString kavrelNameMark = QStringLiteral("Kavrel");

}  // namespace platform
