#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace kiv::test {

/// A real process whose program is called "Marlo", as the sibling app's would be: while it runs,
/// a data root in the sibling's folder is held by the sibling.
class FakeSiblingApp
{
public:
    FakeSiblingApp();
    ~FakeSiblingApp();
    FakeSiblingApp(const FakeSiblingApp &) = delete;
    FakeSiblingApp &operator=(const FakeSiblingApp &) = delete;

    void quit();

    /// Every process on the machine that runs a program of the sibling's name, each as
    /// `describedProcess` gives it, so that a test that finds the sibling unexpectedly says
    /// whose it is.
    static QStringList running();

private:
    QTemporaryDir m_folder;
    QProcess m_process;
};

} // namespace kiv::test
