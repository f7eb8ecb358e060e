#pragma once
// The network path from QNetworkInformation's reachability: satisfied when Online. Without a
// backend no change is ever reported.

#include <QObject>

#include "platform/system_presence.h"

namespace vantorel::platform {

class QtNetworkPathMonitor final : public QObject, public NetworkPathMonitor {
    Q_OBJECT
public:
    QtNetworkPathMonitor();
    void setHandler(Handler handler) override { handler_ = std::move(handler); }

private:
    Handler handler_;
};

}  // namespace vantorel::platform
