// The keyring module: a program opens it when it first reads, stores or forgets a password, so one
// that does none of these never maps libsecret, GIO and GObject.
#include <QObject>
#include <QtPlugin>

#include "platform/libsecret/LibsecretService.h"

namespace kiv {

class LibsecretModule final : public QObject, public LibsecretService
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KIV_SECRET_SERVICE_IID)
    Q_INTERFACES(kiv::SecretService)
};

} // namespace kiv

#include "LibsecretModule.moc"
