#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace kiv {

/// One application's stored preferences (a "defaults domain"), kept as an INI file in the form
/// QSettings reads and writes. The values live in memory; changes are written when the event loop
/// next turns (at the latest when the object is destroyed), whole, to a new file beside the old
/// one that is read back and flushed before it replaces it, so a save that fails (a full disk)
/// leaves the old file as it was and is known while the user is there. A file that cannot be read
/// whole (not INI, cut short, or a value of the wrong kind) is copied beside as `<name>.damaged`
/// (once: an earlier copy is never replaced) before the defaults take its place; one KIV may not
/// read (its mode) is said too and never written over. A file that is a link (into a dotfiles
/// folder) keeps the link: the file it leads to is replaced, in its own folder. The objects of
/// one file in a process share its values, as QSettings objects do, so none writes back what
/// another has changed.
class UserDefaults final
{
public:
    /// What a stored value must be, for the keys whose kind is known.
    enum class Kind
    {
        boolean,
        text,
    };
    using Kinds = std::vector<std::pair<QString, Kind>>;

    /// `domain` names the preferences (the bundle identifier); `filePath` is where they are kept;
    /// `kinds` what the known keys hold.
    UserDefaults(QString domain, QString filePath, const Kinds &kinds = {});
    ~UserDefaults();
    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;

    const QString &domain() const { return m_domain; }
    QString filePath() const;

    bool contains(const QString &key) const;
    std::optional<QVariant> value(const QString &key) const;
    /// True only for a stored Boolean true (INI files keep Booleans as the text "true").
    bool isTrue(const QString &key) const;
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);
    /// Forgets every stored preference of the domain and removes its file, as when the app is
    /// removed; later writes are ignored, so nothing writes the file back while the app ends.
    void removeAll();
    /// Every stored key with its value: read from disk now, or what the pending save writes.
    QVariantMap snapshot() const;
    /// Writes pending changes; a failure is said through the failure handler.
    void sync();

    /// The sentence of the last problem with the file: a damaged file found when it was read, or
    /// a save that failed. None while all is well.
    const std::optional<QString> &problem() const;
    /// Called with the sentence of each save that fails after an earlier one succeeded.
    void setFailureHandler(std::function<void(const QString &sentence)> handler);

    /// Whether a stored value is a Boolean true, whichever form the file kept it in.
    static bool isBooleanTrue(const QVariant &value);
    /// Deletes the hidden names a save or a read of the settings file `filePath` leaves beside it
    /// when the app ends in the middle (`.<file name>.<lower-case UUID>.tmp`, `.read` and the
    /// settings writer's lock `.tmp.lock`), last
    /// changed before `before` (the launch, so nothing a save under way makes is touched). Only
    /// regular files of exactly those names go: a link of such a name stays, and a folder that is
    /// a link is not looked into. A settings file that is itself a link is saved beside the file it
    /// leads to, so those names are swept there too. Blocking; never throws: what cannot be
    /// removed stays.
    static void sweepLeftovers(const QString &filePath, const QDateTime &before);

    /// The values of one file, shared by every object of it in the process.
    class Store;

private:
    void scheduleSync();
    static void sweepLeftoversBeside(const QString &filePath, const QDateTime &before);

    QString m_domain;
    std::shared_ptr<Store> m_store;
};

} // namespace kiv
