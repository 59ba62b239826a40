#include "core/foundation/DeleteInBackground.h"

#include <QThreadPool>

namespace kiv {

void destroyInBackground(std::function<void()> destroy)
{
    QThreadPool::globalInstance()->start(std::move(destroy));
}

} // namespace kiv
