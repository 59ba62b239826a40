#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QWidget>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTableView;
class QTreeWidget;
class QTreeWidgetItem;

namespace kiv {

class AppModel;
class InspectorFlameGraph;
class InspectorProfileIndex;
class ProfileFunctionModel;
struct InspectorProfile;

/// Explores one parsed profile: a sortable, filterable function table, the callers and callees of
/// one function, and a flame graph. The index, the table rows and the flame graph are built off
/// the main thread; a result whose request is no longer current is dropped.
class InspectorProfileExplorer final : public QWidget
{
    Q_OBJECT
public:
    InspectorProfileExplorer(AppModel *model, std::shared_ptr<const InspectorProfile> profile,
                             std::optional<QString> file, std::optional<QString> projectDirectory,
                             QWidget *parent = nullptr);
    ~InspectorProfileExplorer() override;

    /// The index has been built and the first rows shown.
    bool isReady() const { return m_index != nullptr; }
    const std::optional<QString> &selection() const { return m_selection; }
    InspectorFlameGraph *flameGraph() const { return m_flameGraph; }

Q_SIGNALS:
    void rowsShown();
    void flameGraphShown();

private:
    QWidget *makeHeader();
    QWidget *makeControls();
    QWidget *makeCallGraph();
    QWidget *makeFooter();
    QString mode() const;
    int metric() const;

    void select(const std::optional<QString> &functionID, bool remember);
    void focus(const QString &functionID);
    void goBack();
    void showAllFunctions();
    void modeChanged();
    void refreshCallGraph();
    void refreshFooter();
    void fillRelations(QTreeWidget *list, bool incoming, const QString &functionID);

    QCoro::Task<> buildIndex();
    QCoro::Task<> refreshRows();
    QCoro::Task<> refreshFlameGraph();

    AppModel *m_model = nullptr;
    std::shared_ptr<const InspectorProfile> m_profile;
    std::optional<QString> m_file;
    std::optional<QString> m_projectDirectory;
    std::shared_ptr<const InspectorProfileIndex> m_index;

    std::optional<QString> m_selection;
    std::vector<QString> m_focusPath;
    std::vector<QString> m_navigationHistory;
    int m_rowsRequest = 0;
    int m_graphRequest = 0;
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
    QLabel *m_callTitle = nullptr;
    QLabel *m_callSelf = nullptr;
    QTreeWidget *m_callers = nullptr;
    QTreeWidget *m_callees = nullptr;
    QLabel *m_rootTitle = nullptr;
    QPushButton *m_focusSelection = nullptr;
    InspectorFlameGraph *m_flameGraph = nullptr;
    QLabel *m_selectedName = nullptr;
    QLabel *m_selectedFile = nullptr;
    QPushButton *m_showCalls = nullptr;
};

} // namespace kiv
