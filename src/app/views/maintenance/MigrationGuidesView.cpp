#include "app/views/maintenance/MigrationGuidesView.h"

#include <vector>

#include <QBoxLayout>
#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "app/support/CopyButton.h"
#include "app/support/KIVCard.h"
#include "app/support/ScrollingPage.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"

namespace kiv {

namespace {

struct Block
{
    enum class Kind
    {
        text,
        note,
        command,
        link,
    };
    Kind kind = Kind::text;
    /// The paragraph, the command line or the link's words; paragraphs may hold inline Markdown.
    const char *text = "";
    const char *address = "";
};

struct Step
{
    const char *title;
    std::vector<Block> content;
};

Block text(const char *words)
{
    return {Block::Kind::text, words};
}
Block note(const char *words)
{
    return {Block::Kind::note, words};
}
Block command(const char *line)
{
    return {Block::Kind::command, line};
}
Block link(const char *words, const char *address)
{
    return {Block::Kind::link, words, address};
}

const std::vector<Step> &sail()
{
    static const std::vector<Step> steps{
        {"Check the project's requirements",
         {text("Read composer.json, the Node version file, and compose.yaml (or docker-compose.yml). Note "
               "the PHP "
               "and database major versions, required extensions, and services. Install matching runtimes in "
               "KIV and link the existing project folder from Sites."),
          command("kiv composer check-platform-reqs"),
          note("A dependency installed inside the container may need to be installed again on this machine. "
               "Review Composer and npm scripts before running project dependencies."),
          command("kiv composer install")}},
        {"Choose where the data will live",
         {text("You can keep Sail's database running and use its published host port, or create a matching "
               "database service in KIV. For a move, export using the source database's tools, then import "
               "into a new KIV database. Do not copy Docker volume files into a native database directory."),
          note("Keep Docker volumes until the imported database is verified. Avoid `sail down -v`, which "
               "removes "
               "named volumes.")}},
        {"Update the local connection settings",
         {text("Container names such as mysql, pgsql, redis and mailpit resolve inside Docker. Native PHP "
               "uses "
               "127.0.0.1 and each service's actual host port. In the project's .env, update those hosts and "
               "ports, preserve the application key, and copy credentials from the chosen services."),
          command("kiv php artisan config:clear"),
          note("Set APP_URL to the address shown in KIV. Rebuild frontend assets if their Vite environment "
               "changed.")}},
        {"Run and compare",
         {text(
              "Start the site. Use Project Tasks for queue workers, scheduler, Reverb and Vite when your app "
              "needs them. Run the project's tests and compare a few real workflows before stopping the "
              "corresponding Sail services."),
          command("kiv php artisan test"),
          link("Laravel Sail documentation", "https://laravel.com/docs/13.x/sail"),
          link("Docker Compose down and volume behavior",
               "https://docs.docker.com/reference/cli/docker/compose/down/")}},
    };
    return steps;
}

const std::vector<Step> &mamp()
{
    static const std::vector<Step> steps{
        {"Find the project and its PHP version",
         {text("In MAMP, check Settings → Server for the document root and the selected PHP version. The "
               "usual "
               "document root is /Applications/MAMP/htdocs, but use your configured folder. Link the "
               "project's "
               "root in KIV; Laravel's public folder is detected automatically."),
          note("Install the required PHP version and extensions in KIV. Apache .htaccess rules do not "
               "automatically transfer to KIV's Caddy/PHP-FPM routing; review custom rewrites and framework "
               "drivers.")}},
        {"Export the database",
         {text("While MAMP is running, use phpMyAdmin or your database client to export the database. Create "
               "a "
               "matching MySQL or MariaDB service and a new database in KIV, then import the SQL export. "
               "Match "
               "the database engine and major version before moving data."),
          note("Keep MAMP's database directory intact. A raw data-directory copy is not a portable SQL "
               "backup.")}},
        {"Review connections and URLs",
         {text("Use the host, port and credentials shown in KIV's service details. MAMP commonly uses web "
               "port "
               "8888 and MySQL port 8889; check your settings rather than assuming those values. Prefer "
               "127.0.0.1 for an explicit TCP port instead of a MAMP-specific Unix socket."),
          note("Update the project's local configuration and base URL. For Laravel, clear its cached "
               "configuration. For a CMS, use that CMS's supported URL-migration tool; a blind SQL "
               "replacement "
               "can break serialized values.")}},
        {"Verify before retiring MAMP",
         {text("Start the site in KIV and check database access, uploads, authentication and mail. Enable "
               "HTTPS "
               "from the site details when needed. Keep MAMP and the export available until the app works "
               "correctly with its new runtime and services."),
          link("MAMP server and document-root settings",
               "https://documentation.mamp.info/en/MAMP-Mac/Reference/Settings/Server/"),
          link("MAMP ports", "https://documentation.mamp.info/en/MAMP-Mac/Explanation/Ports/")}},
    };
    return steps;
}

QLabel *paragraph(const QString &words, bool isNote, QWidget *parent)
{
    QLabel *label = isNote ? secondaryText(QString(), parent, true) : wrappedText(QString(), parent);
    // The guides write their emphasis and inline code in Markdown.
    label->setTextFormat(Qt::MarkdownText);
    label->setText(words);
    return label;
}

QWidget *commandBlock(const QString &line, QWidget *parent)
{
    auto *block = new QFrame(parent);
    block->setObjectName(QStringLiteral("guideCommand"));
    block->setFrameShape(QFrame::StyledPanel);
    block->setBackgroundRole(QPalette::AlternateBase);
    block->setAutoFillBackground(true);
    auto *row = new QHBoxLayout(block);
    row->setContentsMargins(Spacing::relatedStep, Spacing::tightStep, Spacing::tightStep, Spacing::tightStep);
    auto *label = plainLabel(line, block);
    label->setObjectName(QStringLiteral("guideCommandLine"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(TextStyles::caption(parent->font()).pointSizeF());
    label->setFont(mono);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    row->addWidget(label, 1);
    auto *copy = new CopyButton(line, block);
    copy->setObjectName(QStringLiteral("guideCommandCopy"));
    row->addWidget(copy);
    return block;
}

QWidget *stepCard(int number, const Step &step, QWidget *parent)
{
    auto *card =
        new KIVCard(QString::number(number) + QStringLiteral(". ") + QString::fromUtf8(step.title), parent);
    card->setObjectName(QStringLiteral("guideStep"));
    for (const Block &block : step.content) {
        const QString words = QString::fromUtf8(block.text);
        switch (block.kind) {
        case Block::Kind::text:
        case Block::Kind::note:
            card->addWidget(paragraph(words, block.kind == Block::Kind::note, card));
            break;
        case Block::Kind::command:
            card->addWidget(commandBlock(words, card));
            break;
        case Block::Kind::link: {
            auto *label =
                plainLabel(QStringLiteral("<a href=\"%1\">%2</a>")
                               .arg(QString::fromUtf8(block.address).toHtmlEscaped(), words.toHtmlEscaped()),
                           card);
            label->setObjectName(QStringLiteral("guideLink"));
            label->setTextFormat(Qt::RichText);
            label->setOpenExternalLinks(true);
            label->setTextInteractionFlags(Qt::TextBrowserInteraction);
            card->addWidget(label);
            break;
        }
        }
    }
    return card;
}

} // namespace

MigrationGuidesView::MigrationGuidesView(QWidget *parent)
    : QDialog(parent)
{
    QVBoxLayout *layout =
        frameSheet(this, {.objectName = QStringLiteral("migrationGuides"),
                          .title = QStringLiteral("Migration Guides"),
                          .width = Spacing::migrationGuidesSheetSize,
                          .inset = Spacing::pagePadding,
                          .spacing = Spacing::stackSpacing,
                          .subtitle = QStringLiteral("Move an existing project from Sail or MAMP into KIV.")})
            .column;
    setFixedHeight(Spacing::migrationGuidesSheetSize);
    auto *picker = new QHBoxLayout;
    picker->setSpacing(0);
    m_sources = new QButtonGroup(this);
    m_sources->setExclusive(true);
    for (const Source source : {Source::sail, Source::mamp}) {
        auto *button = new QToolButton(this);
        button->setText(title(source));
        button->setObjectName(QStringLiteral("guideSource-") + title(source));
        button->setAccessibleName(QStringLiteral("Current environment: ") + title(source));
        button->setCheckable(true);
        m_sources->addButton(button, static_cast<int>(source));
        picker->addWidget(button);
    }
    picker->addStretch(1);
    connect(m_sources, &QButtonGroup::idClicked, this,
            [this](int id) { showSource(static_cast<Source>(id)); });
    layout->addLayout(picker);

    auto *scroll = new ScrollingPage({.margins = {0, 0, Spacing::stackSpacing, 0},
                                      .vertical = Qt::ScrollBarAlwaysOn,
                                      .horizontal = Qt::ScrollBarAlwaysOff},
                                     this);
    scroll->setObjectName(QStringLiteral("guideScroll"));
    QWidget *content = scroll->content();
    m_content = scroll->column();
    auto *advice = new KIVCard(QStringLiteral("Before you switch"), content);
    advice->setObjectName(QStringLiteral("guideAdvice"));
    advice->addWidget(
        paragraph(QStringLiteral("Keep a database export and a copy of your local environment "
                                 "settings. Confirm the app, background jobs, mail and frontend work "
                                 "in KIV before removing anything from the previous environment."),
                  false, advice));
    advice->addWidget(
        paragraph(QStringLiteral("These steps are guidance. This window does not execute commands, "
                                 "change project files, stop containers or move database data."),
                  true, advice));
    m_content->addWidget(advice);
    m_content->addStretch(1);
    layout->addWidget(scroll, 1);

    auto *buttons = new QDialogButtonBox(this);
    QPushButton *done = buttons->addButton(QStringLiteral("Done"), QDialogButtonBox::AcceptRole);
    done->setObjectName(QStringLiteral("guidesDone"));
    done->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    showSource(Source::sail);
}

QString MigrationGuidesView::title(Source source)
{
    return source == Source::sail ? QStringLiteral("Laravel Sail") : QStringLiteral("MAMP");
}

MigrationGuidesView::Source MigrationGuidesView::source() const
{
    return static_cast<Source>(m_sources->checkedId());
}

void MigrationGuidesView::showSource(Source source)
{
    m_sources->button(static_cast<int>(source))->setChecked(true);
    delete m_guide;
    m_guide = new QWidget;
    m_guide->setObjectName(QStringLiteral("guide-") + title(source));
    auto *steps = new QVBoxLayout(m_guide);
    steps->setContentsMargins(0, 0, 0, 0);
    steps->setSpacing(Spacing::stackSpacing);
    int number = 0;
    for (const Step &step : source == Source::sail ? sail() : mamp()) {
        steps->addWidget(stepCard(++number, step, m_guide));
    }
    // The guide sits above the advice card, which stays for both set-ups.
    m_content->insertWidget(0, m_guide);
}

} // namespace kiv
