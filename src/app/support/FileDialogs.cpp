#include "app/support/FileDialogs.h"
#include "app/support/TextLabels.h"

#include <deque>

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QTimer>

namespace kiv {

namespace {

struct Script
{
    bool active = false;
    std::deque<std::optional<QString>> answers;
    std::vector<FileRequest> requests;
};

Script &script()
{
    static Script instance;
    return instance;
}

/// `request` with its title and start folder settled: a panel without a start folder would open
/// in the working directory, which for an app started from a terminal is wherever that was.
FileRequest settled(FileRequest request)
{
    if (request.title.isEmpty()) {
        request.title = request.prompt;
    }
    if (request.startFolder.isEmpty()) {
        request.startFolder = QDir::homePath();
    }
    return request;
}

QFileDialog *makeDialog(QWidget *parent, const FileRequest &request)
{
    auto *dialog = new QFileDialog(parent, request.title, request.startFolder, request.filter);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    switch (request.kind) {
    case FileRequest::Kind::folder:
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        break;
    case FileRequest::Kind::openFile:
        dialog->setFileMode(QFileDialog::ExistingFile);
        break;
    case FileRequest::Kind::saveFile:
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->selectFile(request.suggestedName);
        break;
    }
    if (!request.prompt.isEmpty()) {
        dialog->setLabelText(QFileDialog::Accept, request.prompt);
    }
    // The desktop's own panel has no room for it; Qt's panel shows it below the file list.
    auto *grid = qobject_cast<QGridLayout *>(dialog->layout());
    if (grid && !request.message.isEmpty()) {
        auto *message = plainLabel(request.message, dialog);
        message->setObjectName(QStringLiteral("fileDialogMessage"));
        message->setWordWrap(true);
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    return dialog;
}

} // namespace

void FileDialogs::choose(QWidget *parent, const FileRequest &asked,
                         std::function<void(std::optional<QString>)> finished)
{
    const FileRequest request = settled(asked);
    Script &scripted = script();
    if (scripted.active) {
        scripted.requests.push_back(request);
        std::optional<QString> answer;
        if (!scripted.answers.empty()) {
            answer = scripted.answers.front();
            scripted.answers.pop_front();
        }
        QTimer::singleShot(0, [finished = std::move(finished), answer] { finished(answer); });
        return;
    }
    QFileDialog *dialog = makeDialog(parent, request);
    QObject::connect(dialog, &QFileDialog::finished, dialog,
                     [dialog, finished = std::move(finished)](int result) {
                         const QStringList files = dialog->selectedFiles();
                         if (result == QDialog::Accepted && !files.isEmpty()) {
                             finished(files.constFirst());
                         } else {
                             finished(std::nullopt);
                         }
                     });
    dialog->open();
}

void FileDialogScript::script()
{
    // A fresh script: what an earlier test left unanswered or unread must not leak into this one.
    Script &scripted = kiv::script();
    scripted.active = true;
    scripted.answers.clear();
    scripted.requests.clear();
}

void FileDialogScript::answerNext(std::optional<QString> path)
{
    kiv::script().answers.push_back(std::move(path));
}

std::vector<FileRequest> FileDialogScript::takeRequests()
{
    return std::exchange(kiv::script().requests, {});
}

} // namespace kiv
