#include "platform/linux/qt_network_path_monitor.h"

#include <QNetworkInformation>

namespace vantorel::platform {

QtNetworkPathMonitor::QtNetworkPathMonitor() {
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) return;
    auto* information = QNetworkInformation::instance();
    if (!information) return;
    QObject::connect(information, &QNetworkInformation::reachabilityChanged, this,
                     [this](QNetworkInformation::Reachability reachability) {
                         if (handler_) handler_(reachability == QNetworkInformation::Reachability::Online);
                     });
}

}  // namespace vantorel::platform
