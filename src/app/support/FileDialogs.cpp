#include "app/support/FileDialogs.h"

#include <deque>

#include <QFileDialog>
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

QFileDialog *makeDialog(QWidget *parent, const FileRequest &request)
{
    auto *dialog = new QFileDialog(parent, request.message, request.startFolder, request.filter);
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
    return dialog;
}

} // namespace

void FileDialogs::choose(QWidget *parent, const FileRequest &request,
                         std::function<void(std::optional<QString>)> finished)
{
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
