#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QWidget>

#include <qcoro/qcorotask.h>

#include "app/support/Ref.h"
#include "core/foundation/CancellationToken.h"
#include "core/inspector/InspectorSourceLocation.h"

class QAction;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTableView;

namespace kiv {

class AppProjects;
class EmptyPanel;
class FlameGraph;
class InspectorProfileIndex;
class OperationRunner;
class ProfileCallList;
class ProfileFunctionModel;
class ProfileSourceLineModel;
struct InspectorProfile;
struct InspectorProfileCall;
struct InspectorProfileFunction;

/// Explores one parsed profile: a sortable, filterable function table, the callers and callees of
/// one function, a flame graph, and the per-line costs of one function beside its source. The
/// index, the table rows, the flame graph and the source preview are built off the main thread;
/// a result whose request is no longer current is dropped.
class InspectorProfileExplorer final : public QWidget
{
    Q_OBJECT
public:
    /// `runner` reports the failures of the explorer's work; `projects` opens a source location.
    InspectorProfileExplorer(OperationRunner &runner, AppProjects &projects,
                             std::shared_ptr<const InspectorProfile> profile, std::optional<QString> file,
                             std::optional<QString> projectDirectory, QWidget *parent = nullptr);
    ~InspectorProfileExplorer() override;

    /// The index has been built and the first rows shown.
    bool isReady() const { return m_index != nullptr; }
    const std::optional<QString> &selection() const { return m_selection; }
    FlameGraph *flameGraph() const { return m_flameGraph; }
    /// The note above the source costs; none while the preview has nothing to say.
    const std::optional<QString> &sourceMessage() const { return m_sourceMessage; }
    /// The function table's menu for a row's function: empty without an index or such a function.
    QMenu *makeContextMenu(const QString &functionID, QWidget *parent);
    /// The same for a frame of the flame graph, which leads with focusing.
    QMenu *makeFrameMenu(const QString &functionID, QWidget *parent);

Q_SIGNALS:
    void rowsShown();
    void flameGraphShown();
    /// The source preview of the selected function has been read (or found unavailable).
    void sourceShown();

private:
    QWidget *makeHeader();
    QWidget *makeControls();
    QWidget *makeFunctionTable();
    QWidget *makeCallGraph();
    QWidget *makeFlameGraphPage();
    QHBoxLayout *makeCounts();
    void connectNavigation();
    QWidget *makeFooter();
    QWidget *makeSource();
    QString mode() const;
    int selectedMetric() const;
    void refreshTotal();

    void select(const std::optional<QString> &functionID);
    void walkTo(const QString &functionID);
    void focus(const QString &functionID);
    void goBack();
    void showAllFunctions();
    void modeChanged();
    void refreshCallGraph();
    void refreshFooter();
    void refreshFlameGraphNotes();
    void fillRelations(ProfileCallList *list, bool incoming, const QString &functionID);
    const InspectorProfileFunction *selected() const;
    /// The function the call graph shows: the selected one, else the profile's first.
    const InspectorProfileFunction *shown() const;
    std::optional<InspectorSourceLocation> locationOf(const InspectorProfileFunction &function) const;
    void openSource(const InspectorSourceLocation &location);
    QMenu *makeFunctionMenu(const QString &functionID, QWidget *parent, bool focusFirst);
    QMenu *makeCallMenu(const InspectorProfileCall &call, const QString &functionID, QWidget *parent);
    QAction *makeFocusAction(const QString &functionID, const QString &title, QMenu *menu);
    void addOpenAction(const std::optional<InspectorSourceLocation> &location, const QString &title,
                       const QString &objectName, QMenu *menu);
    void popUp(QMenu *menu, const QPoint &globalPosition);
    void refreshSource();
    void refreshSourceTable();

    QCoro::Task<> buildIndex();
    QCoro::Task<> refreshRows();
    QCoro::Task<> refreshFlameGraph();
    QCoro::Task<> readSource(int request);

    Ref<OperationRunner> m_runner;
    Ref<AppProjects> m_projects;
    std::shared_ptr<const InspectorProfile> m_profile;
    std::optional<QString> m_file;
    std::optional<QString> m_projectDirectory;
    std::shared_ptr<const InspectorProfileIndex> m_index;

    std::optional<QString> m_selection;
    std::vector<QString> m_focusPath;
    std::vector<QString> m_navigationHistory;
    int m_rowsRequest = 0;
    int m_graphRequest = 0;
    /// The section and function the source preview was last asked for, and that request.
    QString m_sourceKey;
    int m_sourceRequest = 0;
    std::map<std::int64_t, QString> m_sourceText;
    std::optional<QString> m_sourceMessage;
    CancellationToken m_cancel;

    QComboBox *m_analysis = nullptr;
    QComboBox *m_metric = nullptr;
    QLineEdit *m_search = nullptr;
    QComboBox *m_sort = nullptr;
    QPushButton *m_back = nullptr;
    QPushButton *m_allFunctions = nullptr;
    QStackedWidget *m_sections = nullptr;
    QTableView *m_table = nullptr;
    ProfileFunctionModel *m_rows = nullptr;
    QWidget *m_callContent = nullptr;
    EmptyPanel *m_noFunctions = nullptr;
    QLabel *m_callTitle = nullptr;
    QLabel *m_total = nullptr;
    QLabel *m_callSelf = nullptr;
    ProfileCallList *m_callers = nullptr;
    ProfileCallList *m_callees = nullptr;
    QLabel *m_rootTitle = nullptr;
    QPushButton *m_focusSelection = nullptr;
    FlameGraph *m_flameGraph = nullptr;
    EmptyPanel *m_noCosts = nullptr;
    EmptyPanel *m_tooNarrow = nullptr;
    QLabel *m_legend = nullptr;
    QLabel *m_selectedName = nullptr;
    QLabel *m_selectedFile = nullptr;
    QPushButton *m_showCalls = nullptr;
    QPushButton *m_showSource = nullptr;
    QPushButton *m_openSelected = nullptr;
    QLabel *m_sourceNote = nullptr;
    QTableView *m_sourceTable = nullptr;
    ProfileSourceLineModel *m_sourceLines = nullptr;
    EmptyPanel *m_noLines = nullptr;
    EmptyPanel *m_noSelection = nullptr;
};

} // namespace kiv
