#pragma once

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QUuid>

#include <qcoro/qcorotask.h>

#include "app/support/KIVCard.h"
#include "app/views/debugger/DebuggerPageContext.h"
#include "core/foundation/CancellationToken.h"
#include "core/sites/Site.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

class QTimer;

namespace kiv {

class BackgroundTask;
class BusyLine;
class InspectorCaptureCatalog;
class InspectorProfileExplorer;
struct InspectorProfile;

/// The "Captures" card of the Xdebug page: the capture files of the site's capture folder,
/// watched every two seconds while following, or of a folder or file the user chose, and the
/// profile explorer of the capture loaded last. Only the newest load may change what is shown.
class DebuggerCapturesCard final : public KIVCard
{
    Q_OBJECT
public:
    static constexpr int listedCaptures = 80;

    explicit DebuggerCapturesCard(DebuggerPageContext context, QWidget *parent = nullptr);
    ~DebuggerCapturesCard() override;

    /// The page's effective site; a different one restarts the follow loop.
    void setSite(const std::optional<Site> &site);
    bool isFollowing() const { return m_following; }
    /// Turning it either way restarts the follow loop, which resets the list and the profile.
    void setFollowing(bool following);
    /// Reads `path` into the explorer, replacing a user load still running.
    void openProfile(const QString &path);

    const std::optional<QString> &profilesDirectory() const { return m_profilesDirectory; }
    const std::vector<QString> &profiles() const { return m_profiles; }
    const std::optional<QString> &profilePath() const { return m_profilePath; }
    bool isLoadingProfile() const { return m_isLoadingProfile; }
    InspectorProfileExplorer *explorer() const { return m_explorer; }

Q_SIGNALS:
    void followingChanged();
    /// The page's error line: a sentence, or none to clear it.
    void errorReported(const std::optional<QString> &error);
    void profileShown();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void restartFollowing();
    void resumeFollowing();
    QCoro::Task<> follow(CancellationToken cancel);
    QCoro::Task<> refreshSiteCaptures(CancellationToken cancel);
    QCoro::Task<> refreshCaptureFolder(QString folder);
    QCoro::Task<> loadProfile(QString path, bool silently, CancellationToken cancel);
    void chooseProfile();
    void chooseProfileFolder();
    void showProfile(std::shared_ptr<const InspectorProfile> profile, const QString &path);
    void rebuildRows();
    bool isRecording(const QString &path) const;

    DebuggerPageContext m_context;
    std::optional<Site> m_site;
    bool m_following = true;
    QString m_followIdentity;
    /// Paces the follow loop; stopped while the page is off screen.
    QTimer *m_followTimer = nullptr;
    bool m_followPaused = false;
    std::optional<QString> m_profilesDirectory;
    std::vector<QString> m_profiles;
    std::set<QString> m_completedCapturePaths;
    std::shared_ptr<InspectorCaptureCatalog> m_captureCatalog;
    std::optional<QString> m_loadedCaptureFingerprint;
    std::optional<QString> m_profilePath;
    std::optional<QUuid> m_profileLoadID;
    bool m_isLoadingProfile = false;
    std::unique_ptr<BackgroundTask> m_followTask;
    std::unique_ptr<BackgroundTask> m_profileLoadTask;

    QPushButton *m_refresh = nullptr;
    QLabel *m_folderLabel = nullptr;
    QWidget *m_rows = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QLabel *m_emptyText = nullptr;
    BusyLine *m_busy = nullptr;
    QVBoxLayout *m_explorerSlot = nullptr;
    InspectorProfileExplorer *m_explorer = nullptr;
};

} // namespace kiv
