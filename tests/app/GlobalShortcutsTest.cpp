#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/support/GlobalShortcuts.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(GlobalShortcuts, LoadsTheStoredBindingsAndDropsThemWhenQuitting)
{
    const struct
    {
        const char *name;
        std::optional<QString> stored;
        std::map<QString, QString> bindings;
        bool failed;
    } cases[] = {
        {"nothing stored", std::nullopt, {}, false},
        {"bindings",
         uR"({"openKIV":"Ctrl+Alt+K","stopAll":"","refresh":7})"_s,
         {{u"openKIV"_s, u"Ctrl+Alt+K"_s}},
         false},
        {"not an object", u"[1,2]"_s, {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        UserDefaults defaults(u"kiv.test"_s, folder.filePath(u"defaults.ini"_s));
        if (c.stored) {
            defaults.setValue(GlobalShortcuts::defaultsKey, *c.stored);
        }
        GlobalShortcuts shortcuts(defaults);
        EXPECT_EQ(shortcuts.bindings(), c.bindings);
        EXPECT_EQ(shortcuts.error().has_value(), c.failed);
        shortcuts.shutDown();
        EXPECT_FALSE(shortcuts.isEnabled());
        EXPECT_TRUE(shortcuts.bindings().empty());
    }
}

} // namespace
} // namespace kiv
