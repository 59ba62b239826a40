#include "app/views/services/ServiceSettingsSheet.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "app/support/ErrorLine.h"
#include "app/support/PageHeading.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "core/foundation/KIVError.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

ServiceSettingsSheet::ServiceSettingsSheet(Ref<ServiceManager> services, ServiceInstance instance,
                                           QWidget *parent)
    : QDialog(parent)
    , m_services(services)
    , m_original(std::move(instance))
{
    QVBoxLayout *layout = frameSheet(this, {.objectName = QStringLiteral("serviceSettingsSheet"),
                                            .title = QStringLiteral("Service Settings"),
                                            .width = Spacing::serviceSettingsSheetWidth,
                                            .inset = Spacing::serviceSettingsSheetInset,
                                            .spacing = Spacing::serviceSettingsSheetSpacing,
                                            .subtitle = QString()})
                              .column;

    auto *form = new QFormLayout;
    m_name = new QLineEdit(m_original.name, this);
    m_name->setObjectName(QStringLiteral("serviceName"));
    m_name->setAccessibleName(QStringLiteral("Name"));
    form->addRow(QStringLiteral("Name"), m_name);
    m_port = new QSpinBox(this);
    m_port->setObjectName(QStringLiteral("servicePort"));
    m_port->setAccessibleName(QStringLiteral("Port"));
    // The registry decides which ports it accepts; the field only keeps to whole TCP ports.
    m_port->setRange(1, 65535);
    m_port->setGroupSeparatorShown(false);
    m_port->setValue(m_original.port);
    form->addRow(QStringLiteral("Port"), m_port);
    m_autoStart = new QCheckBox(QStringLiteral("Start when KIV opens"), this);
    m_autoStart->setObjectName(QStringLiteral("serviceSettingsAutoStart"));
    m_autoStart->setChecked(m_original.autoStart);
    form->addRow(m_autoStart);
    auto *note = secondaryText(
        QStringLiteral("Data stays with this service. Create a separate instance to use another version."),
        this, true);
    form->addRow(note);
    layout->addLayout(form);

    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("serviceSettingsError"));
    layout->addWidget(m_error);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Save)->setObjectName(QStringLiteral("saveServiceSettings"));
    buttons->button(QDialogButtonBox::Save)->setDefault(true);
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancelServiceSettings"));
    connect(buttons, &QDialogButtonBox::accepted, this, &ServiceSettingsSheet::save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    connect(services, &ServiceManager::changed, this, &ServiceSettingsSheet::followStatus);
    followStatus();
}

void ServiceSettingsSheet::followStatus()
{
    // A running server keeps its port; the registry refuses a port change while one starts.
    m_port->setEnabled(!m_services->status(m_original.id).isRunning());
}

void ServiceSettingsSheet::save()
{
    ServiceManager &services = *m_services;
    ServiceInstance edited = m_original;
    edited.name = m_name->text();
    edited.setPort(m_port->value());
    edited.autoStart = m_autoStart->isChecked();
    try {
        // The copy replaces the stored record as a whole, so a record changed elsewhere since the
        // sheet opened would lose that change: ask for a fresh look instead.
        for (const ServiceInstance &stored : services.instances()) {
            if (stored.id == m_original.id && stored != m_original) {
                throw KIVError(
                    QStringLiteral("This service changed while Service Settings was open. Close and "
                                   "reopen its settings to review the current values."));
            }
        }
        services.update(edited);
    } catch (const KIVError &error) {
        m_error->setMessage(error.message());
        adjustSize();
        return;
    }
    accept();
}

} // namespace kiv
