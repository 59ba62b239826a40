#pragma once

#include <vector>

#include <QString>
#include <QStringList>
#include <QUrl>

namespace kiv::composerrepository {

/// One package folder published: the name and version its composer.json gives.
struct PublishedPackage
{
    QString name;
    QString version;
};

/// A Composer repository in the form the package registry serves: `packages.json` naming the
/// packages it holds and where their metadata lies, `p2/<vendor>/<name>.json` with every version
/// of a package, and each version's files as a tar archive under `dists/`, its SHA-1 in the
/// metadata. Composer finds, checks and unpacks these exactly as it does the registry's.
namespace ComposerRepository {

/// The folder of the stand-in package folders kept with the source.
QString standInPackages();

/// Writes the repository of `packageFolders` (each a folder with a composer.json that names the
/// package and its version) into `folder`, with archive URLs under `origin`
/// ("https://repo.packagist.org/"). Two folders of one package are two versions of it. Throws
/// std::runtime_error with a sentence when a folder cannot be read or packed.
std::vector<PublishedPackage> build(const QString &folder, const QUrl &origin,
                                    const QStringList &packageFolders);

} // namespace ComposerRepository
} // namespace kiv::composerrepository
