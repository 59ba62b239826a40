#pragma once

#include <array>
#include <optional>

#include <QString>
#include <QStringList>

namespace kiv {

enum class LaravelStarterKit
{
    none,
    react,
    vue,
    livewire,
    svelte,
};

enum class LaravelTestingFramework
{
    pest,
    phpunit,
};

enum class LaravelAuthentication
{
    laravel,
    none,
    workOS,
};

namespace LaravelOptionNames {

inline constexpr std::array<LaravelStarterKit, 5> starterKits{
    LaravelStarterKit::none, LaravelStarterKit::react, LaravelStarterKit::vue, LaravelStarterKit::livewire,
    LaravelStarterKit::svelte};
inline constexpr std::array<LaravelTestingFramework, 2> testingFrameworks{LaravelTestingFramework::pest,
                                                                          LaravelTestingFramework::phpunit};
inline constexpr std::array<LaravelAuthentication, 3> authentications{
    LaravelAuthentication::laravel, LaravelAuthentication::none, LaravelAuthentication::workOS};

/// The raw values ("none", "react" ...; "workOS" keeps its capitals) and the titles shown.
QString rawValue(LaravelStarterKit kit);
QString title(LaravelStarterKit kit);
QString rawValue(LaravelTestingFramework framework);
QString title(LaravelTestingFramework framework);
QString rawValue(LaravelAuthentication authentication);
QString title(LaravelAuthentication authentication);
std::optional<LaravelStarterKit> starterKit(const QString &rawValue);
std::optional<LaravelTestingFramework> testingFramework(const QString &rawValue);
std::optional<LaravelAuthentication> authentication(const QString &rawValue);

} // namespace LaravelOptionNames

/// What the user asked for in a new Laravel project; the destination is `parentDirectory/name`.
struct LaravelProjectOptions
{
    QString name;
    QString parentDirectory;
    LaravelStarterKit starterKit = LaravelStarterKit::none;
    LaravelTestingFramework testing = LaravelTestingFramework::pest;
    LaravelAuthentication authentication = LaravelAuthentication::laravel;
    bool teams = false;
    bool installNodeDependencies = false;
    bool boost = false;
    bool initializeGit = false;

    /// Throws KIVError with the sentence of the first failing rule; reads the disk.
    void validate() const;
    /// The arguments of the installer's "new" command: always SQLite, no prompts, no colours.
    QStringList installerArguments() const;
};

} // namespace kiv
