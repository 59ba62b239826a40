#pragma once

#include <chrono>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kiv::test {

/// The app as a user starts it, for tests of the real programs: `KIV` headless
/// (QT_QPA_PLATFORM=offscreen) on a fresh data root of its own, and the real `kiv` run against
/// it. Everything lives in one temporary folder: the data root "root", the preferences "config",
/// and whatever else the test puts there.
class AppUnderTest
{
public:
    /// `app` is the KIV program, `front` the kiv program.
    AppUnderTest(QString app, QString front);

    /// The KIV program `app` placed in `folder` beside the shell script `host` as its package host
    /// ("kiv-dev-origin"), as KIV's Debian package places them (the app linked where the file
    /// system allows, else copied). Returns the placed app, empty when it could not be placed.
    static QString besideHost(const QString &folder, const QString &app, const QByteArray &host);

    /// The system's environment with KIV_HOME, QT_QPA_PLATFORM and XDG_CONFIG_HOME pointed here,
    /// and the variables of `insert`.
    QProcessEnvironment environment() const;
    /// Sets `name` to `value` in the environment of the app and of `kiv` from now on.
    void insert(const QString &name, const QString &value) { m_extra.insert(name, value); }
    QString root() const { return m_folder.filePath(QStringLiteral("root")); }
    /// The temporary folder joined with `relative`.
    QString filePath(const QString &relative) const { return m_folder.filePath(relative); }

    /// Starts the app in `app` with `arguments` and waits (30 s at most) until its control socket
    /// exists; false when it does not come up. The app's output is merged and left in `app`.
    bool start(QProcess &app, const QStringList &arguments = {}) const;

    /// Runs the real `kiv` with `words` until it ends; its standard output followed by its
    /// standard error.
    QString kiv(const QStringList &words, int *status = nullptr,
                std::chrono::milliseconds deadline = std::chrono::seconds(120)) const;

private:
    QTemporaryDir m_folder;
    QString m_app;
    QString m_front;
    QProcessEnvironment m_extra;
};

} // namespace kiv::test
