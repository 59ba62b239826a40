#pragma once

#include <vector>

#include <QString>
#include <QStringList>
#include <QUuid>

#include "core/upgrades/coordinator/UpdateCoordinator.h"

namespace kiv {

/// A batch of component updates waiting for the user's confirmation: a copy of the rows taken
/// when the review was built, so the sheet does not follow later changes of the coordinator.
struct UpdatesReview
{
    /// New for every review built, so each one is a new presentation of the sheet.
    QUuid id = QUuid::createUuid();
    std::vector<UpdateCoordinator::Item> items;
    /// One component started from its own row, rather than Update All.
    bool isIndividual = false;
    /// Per item (same order): the running sites and services its update restarts.
    std::vector<QStringList> restarts;
};

} // namespace kiv
