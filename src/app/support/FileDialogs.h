#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QString>

class QWidget;

namespace kiv {

/// What an open or save panel asks for.
struct FileRequest
{
    enum class Kind
    {
        folder,
        openFile,
        saveFile,
    };
    Kind kind = Kind::folder;
    /// The accept button's word ("Add Site", "Review Configuration" ...).
    QString prompt;
    /// The panel's window title; the prompt when empty.
    QString title;
    /// The line that says what to choose, shown inside the panel.
    QString message;
    /// Where the panel opens; the home folder when empty (never the folder KIV was started in).
    QString startFolder;
    /// Name filters such as "JSON files (*.json)"; empty for every file.
    QString filter;
    /// The file name a save panel suggests.
    QString suggestedName;
};

/// The one way the window asks for a folder or file, so that a test can give the next path
/// instead of a person. Panels are window-modal over `parent` and never block the caller.
namespace FileDialogs {

/// `finished` gets the chosen path, or none when the panel was cancelled; later, on the main
/// thread, once.
void choose(QWidget *parent, const FileRequest &request,
            std::function<void(std::optional<QString>)> finished);

} // namespace FileDialogs

/// The test seam: once `script` has been called (which also drops what an earlier script left),
/// no panel appears; each request takes the next scripted path (none: the panel was cancelled;
/// nothing scripted counts as a cancel) and is recorded with its title and start folder settled.
namespace FileDialogScript {

void script();
void answerNext(std::optional<QString> path);
std::vector<FileRequest> takeRequests();

} // namespace FileDialogScript
} // namespace kiv
