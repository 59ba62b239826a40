#include "routing-helper/ResolverFile.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LocalhostResolverCases.h"
#include "routing-helper/HelperError.h"
#include "support/Isolation.h"
#include "support/TemporaryFolder.h"

namespace kiv::routing::test {
namespace {

const std::string plainLocalhost = "# written by another tool\nnameserver 127.0.0.1\n";

void expectFailure(const std::function<void()> &operation, const char *message)
{
    try {
        operation();
        ADD_FAILURE() << "succeeded; expected: " << message;
    } catch (const HelperError &error) {
        EXPECT_STREQ(error.what(), message);
    }
}

/// Runs `scenario` in a child process that runs as `user`; its expectations count there.
void runAs(uid_t user, const std::function<void()> &scenario)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
            ::setresuid(user, user, user) != 0) {
            ::_exit(3);
        }
        scenario();
        ::_exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the scenario failed as user " << user;
}

class ResolverFileTest : public testing::Test
{
protected:
    ResolverPlace placeIn(const TemporaryFolder &folder, uid_t owner) const
    {
        return {.directory = folder / "kiv-routing", .owner = owner, .backupDirectory = folder / "backup"};
    }

    std::string resolver() const { return place.directory + "/test"; }
    std::string backup() const { return *place.backupDirectory + "/resolver-test.original"; }
    void makeFolder(const std::string &path, mode_t mode = 0755) const
    {
        ASSERT_EQ(::mkdir(path.c_str(), mode), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    TemporaryFolder root;
    ResolverPlace place = placeIn(root, ::geteuid());
};

TEST(ResolverText, RecognizesOnlyAPlainLocalhostResolver)
{
    EXPECT_TRUE(ResolverFile::recognizesLocalhostResolver(ResolverFile::contents));
    for (const kiv::test::LocalhostResolverCase &c : kiv::test::localhostResolverCases()) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ResolverFile::recognizesLocalhostResolver(c.bytes), c.recognized);
    }
}

TEST_F(ResolverFileTest, InstallsOnAnEmptyPlaceOnceAndRemovesItAgain)
{
    ResolverFile::install(place, false);
    EXPECT_EQ(readFile(resolver()), ResolverFile::contents);
    EXPECT_EQ(modeOf(resolver()), 0644U);
    EXPECT_EQ(modeOf(place.directory), 0755U);
    struct stat installed = {};
    ASSERT_EQ(::stat(resolver().c_str(), &installed), 0);

    ResolverFile::install(place, false);
    struct stat again = {};
    ASSERT_EQ(::stat(resolver().c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, installed.st_ino) << "an unchanged file is not written again";

    ResolverFile::remove(place);
    EXPECT_FALSE(exists(resolver()));
    EXPECT_NO_THROW(ResolverFile::remove(place));
}

/// The names in `folder`, in order.
std::vector<std::string> entriesOf(const std::string &folder)
{
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

/// The names that appeared in the watched folders, each as "created NAME" or "moved in NAME".
std::vector<std::string> appearances(int watch)
{
    std::vector<std::string> seen;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(watch, buffer, sizeof buffer);
        if (count <= 0) {
            return seen;
        }
        for (ssize_t at = 0; at < count;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            seen.push_back(std::string((event->mask & IN_CREATE) != 0 ? "created " : "moved in ") +
                           event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// The system's resolver reads the folder whenever it likes: the file's name never stands for an
// empty or partial file, and nothing else is left beside it.
TEST_F(ResolverFileTest, TheResolverAndItsBackupAppearOnlyWithTheirWholeText)
{
    makeFolder(place.directory);
    makeFolder(*place.backupDirectory, 0700);
    writeFile(resolver(), plainLocalhost, 0644);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const std::string &folder : {place.directory, *place.backupDirectory}) {
        ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    }

    ResolverFile::install(place, true); // a backup, then the replacement
    ResolverFile::remove(place);        // the backup put back
    ASSERT_EQ(::unlink(resolver().c_str()), 0);
    ResolverFile::install(place, false); // a new file on an empty place
    const std::vector<std::string> seen = appearances(watch);
    ::close(watch);
    for (const std::string &name : {std::string("test"), std::string("resolver-test.original")}) {
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "created " + name), 0) << name;
        EXPECT_GE(std::count(seen.begin(), seen.end(), "moved in " + name), 1) << name;
    }
    EXPECT_EQ(readFile(resolver()), ResolverFile::contents);
    EXPECT_EQ(entriesOf(place.directory), std::vector<std::string>{"test"});
    EXPECT_EQ(entriesOf(*place.backupDirectory), std::vector<std::string>{});
}

TEST_F(ResolverFileTest, TakesOverAPlainLocalhostResolverOnlyAtAHandOverAndPutsItBack)
{
    makeFolder(place.directory);
    writeFile(resolver(), plainLocalhost, 0644);

    expectFailure([&] { ResolverFile::install(place, false); },
                  "A foreign .test resolver already exists; it was left untouched.");
    EXPECT_EQ(readFile(resolver()), plainLocalhost);
    EXPECT_FALSE(exists(*place.backupDirectory));

    ResolverFile::install(place, true);
    EXPECT_EQ(readFile(resolver()), ResolverFile::contents);
    EXPECT_EQ(readFile(backup()), plainLocalhost);
    EXPECT_EQ(modeOf(backup()), 0600U);
    EXPECT_EQ(modeOf(*place.backupDirectory), 0700U);

    ResolverFile::remove(place);
    EXPECT_EQ(readFile(resolver()), plainLocalhost);
    EXPECT_EQ(modeOf(resolver()), 0644U);
    EXPECT_FALSE(exists(backup()));
}

TEST_F(ResolverFileTest, NeverTakesOverAnotherResolverEvenAtAHandOver)
{
    makeFolder(place.directory);
    const std::string custom = "nameserver 192.0.2.53\n";
    writeFile(resolver(), custom, 0644);

    expectFailure([&] { ResolverFile::install(place, true); },
                  "A foreign .test resolver already exists; it was left untouched.");
    ResolverFile::remove(place);
    EXPECT_EQ(readFile(resolver()), custom);
}

TEST_F(ResolverFileTest, KeepsABackupThatIsAlreadyThere)
{
    makeFolder(place.directory);
    makeFolder(*place.backupDirectory, 0700);
    writeFile(backup(), "nameserver 127.0.0.1\n", 0600);

    // A hand-over does not overwrite it ...
    writeFile(resolver(), plainLocalhost, 0644);
    expectFailure([&] { ResolverFile::install(place, true); },
                  "An existing resolver or backup was left untouched.");
    EXPECT_EQ(readFile(resolver()), plainLocalhost);

    // ... and an empty place is not filled while it waits for recovery.
    ASSERT_EQ(::unlink(resolver().c_str()), 0);
    expectFailure(
        [&] { ResolverFile::install(place, false); },
        "A previous resolver backup exists. It was retained for recovery; no resolver was changed.");
    EXPECT_FALSE(exists(resolver()));
    EXPECT_EQ(readFile(backup()), "nameserver 127.0.0.1\n");
}

TEST_F(ResolverFileTest, LeavesBothFilesWhenTheBackupIsNoLongerRecognized)
{
    makeFolder(place.directory);
    writeFile(resolver(), plainLocalhost, 0644);
    ResolverFile::install(place, true);
    const std::string edited = plainLocalhost + "port 5300\n";
    writeFile(backup(), edited, 0600);

    expectFailure([&] { ResolverFile::remove(place); },
                  "The saved resolver is not a protected, recognized backup. Both files were left intact.");
    EXPECT_EQ(readFile(resolver()), ResolverFile::contents);
    EXPECT_EQ(readFile(backup()), edited);
}

TEST_F(ResolverFileTest, NeverReplacesOrRemovesAFileItCannotTrust)
{
    struct Case
    {
        const char *label;
        std::function<void(const std::string &path)> make;
    };
    const std::string helperText(ResolverFile::contents);
    const Case cases[] = {
        {"symbolic link to the helper's text",
         [&](const std::string &path) {
             writeFile(root / "elsewhere", helperText);
             ASSERT_EQ(::symlink((root / "elsewhere").c_str(), path.c_str()), 0);
         }},
        {"owned by another user",
         [&](const std::string &path) {
             writeFile(path, helperText);
             ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
         }},
        {"writable by group", [&](const std::string &path) { writeFile(path, helperText, 0664); }},
        {"larger than 4096 bytes",
         [&](const std::string &path) { writeFile(path, helperText + std::string(4096, '#')); }},
        {"a folder", [&](const std::string &path) { makeFolder(path); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const TemporaryFolder folder;
        place = placeIn(folder, ::geteuid());
        makeFolder(place.directory);
        c.make(resolver());
        struct stat before = {};
        ASSERT_EQ(::lstat(resolver().c_str(), &before), 0);

        expectFailure([&] { ResolverFile::install(place, true); },
                      "An existing resolver or backup was left untouched.");
        EXPECT_NO_THROW(ResolverFile::remove(place));
        struct stat after = {};
        ASSERT_EQ(::lstat(resolver().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}

TEST_F(ResolverFileTest, RefusesFoldersOthersCouldChange)
{
    struct Case
    {
        const char *label;
        std::function<void(ResolverPlace &place)> make;
        const char *message;
    };
    const Case cases[] = {
        {"resolver folder writable by group", [&](ResolverPlace &p) { makeFolder(p.directory, 0775); },
         "The resolver directory is not owned and protected by the expected user."},
        {"resolver folder of another user",
         [&](ResolverPlace &p) {
             makeFolder(p.directory);
             ASSERT_EQ(::chown(p.directory.c_str(), nobody, nobody), 0);
         },
         "The resolver directory is not owned and protected by the expected user."},
        {"resolver folder is a symbolic link",
         [&](ResolverPlace &p) {
             makeFolder(p.directory + ".real");
             ASSERT_EQ(::symlink((p.directory + ".real").c_str(), p.directory.c_str()), 0);
         },
         "The resolver directory is unavailable."},
        {"resolver folder cannot be made", [&](ResolverPlace &p) { p.directory += "/missing/parent"; },
         "Could not create the resolver directory."},
        {"backup folder readable by group",
         [&](ResolverPlace &p) {
             makeFolder(p.directory);
             makeFolder(*p.backupDirectory, 0750);
         },
         "The resolver directory is not owned and protected by the expected user."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const TemporaryFolder folder;
        place = placeIn(folder, ::geteuid());
        c.make(place);
        expectFailure([&] { ResolverFile::install(place, false); }, c.message);
        if (std::string_view(c.label).starts_with("resolver")) {
            expectFailure([&] { ResolverFile::remove(place); }, c.message);
        }
        EXPECT_FALSE(exists(resolver()));
    }
}

TEST_F(ResolverFileTest, ChecksOwnershipAgainstTheGivenUserWhenRunUnprivileged)
{
    // The owner is a parameter, not an assumption that root runs it: the same rules hold for a
    // folder of an ordinary user, checked by a process of that user.
    ASSERT_EQ(::chown(root.path().c_str(), nobody, nobody), 0);
    place = placeIn(root, nobody);
    makeFolder(root / "root-owned");
    runAs(nobody, [&] {
        ResolverFile::install(place, false);
        EXPECT_EQ(readFile(resolver()), ResolverFile::contents);
        EXPECT_EQ(ownerOf(resolver()), nobody);
        ResolverFile::remove(place);
        EXPECT_FALSE(exists(resolver()));

        ResolverPlace rootsFolder = place;
        rootsFolder.directory = root / "root-owned";
        expectFailure([&] { ResolverFile::install(rootsFolder, false); },
                      "The resolver directory is not owned and protected by the expected user.");
    });
}

} // namespace
} // namespace kiv::routing::test
